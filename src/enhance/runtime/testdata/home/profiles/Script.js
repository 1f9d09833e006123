function main(config, profileName) {
  config.rules.unshift("DOMAIN,global-script.example,DIRECT");
  console.log("global script");
  return config;
}
