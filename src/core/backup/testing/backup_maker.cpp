// Makes one local backup of the home folder that XDG_DATA_HOME names, with
// its staging folder under TMPDIR, and exits 0 when it is in the backup
// folder; a failure is printed and exits 1.
#include <cstdio>

#include "libs/runtime/runtime.hpp"
#include "src/core/backup/local.hpp"

int main() {
    using namespace norvane;
    auto made = runtime::global().block_on(backup::create_local_backup());
    if (!made) {
        std::fprintf(stderr, "%s\n", made.error().render().c_str());
        return 1;
    }
    return 0;
}
