/*
 * Runs program_main and exits with its result; command-line arguments are not taken here.
 */
#include "src/app/run.hpp"

int main() {
    return norvane::app::program_main();
}
