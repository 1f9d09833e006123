#include "src/lib/run.hpp"

int main() {
    return norvane::lib::program_main();
}
