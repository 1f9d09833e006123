// Asks the application for its name and version through the command bridge
// and shows the answer.
(function () {
  'use strict';
  var status = document.getElementById('bridge');

  function show(text, state) {
    status.textContent = text;
    status.className = 'status ' + state;
  }

  function describe(error) {
    return typeof error === 'string' ? error : JSON.stringify(error);
  }

  var ipc = window.__NORVANE_IPC__;
  if (!ipc) {
    show('The command bridge is not available.', 'failed');
    console.error('the command bridge is not available');
    return;
  }

  ipc.invoke('plugin:app|app_info').then(function (info) {
    document.getElementById('name').textContent = info.name;
    document.getElementById('version').textContent = 'Version ' + info.version;
    document.title = info.name;
    show('Connected to the application.', 'answered');
    console.info('app_info answered: ' + info.name + ' ' + info.version);
  }, function (error) {
    show('The application did not answer: ' + describe(error), 'failed');
    console.error('app_info failed: ' + describe(error));
  });
})();
