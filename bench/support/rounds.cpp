#include "bench/support/rounds.hpp"

#include <sched.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace norvane::bench {

double Samples::median() const {
    if (ms_.empty()) return 0;
    std::vector<double> sorted = ms_;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t mid = sorted.size() / 2;
    return sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

double Samples::min() const {
    if (ms_.empty()) return 0;
    return *std::min_element(ms_.begin(), ms_.end());
}

void keep_to_one_processor() {
    const int cpu = ::sched_getcpu();
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)::sched_setaffinity(0, sizeof set, &set);
}

void run_rounds(int warmup, int rounds, const std::vector<Piece>& pieces) {
    using Clock = std::chrono::steady_clock;
    const int n = static_cast<int>(pieces.size());
    for (int round = 0; round < warmup + rounds; ++round) {
        for (int k = 0; k < n; ++k) {
            const Piece& piece = pieces[static_cast<std::size_t>((round + k) % n)];
            if (piece.prepare) piece.prepare();
            bool counts = true;
            const auto start = Clock::now();
            for (int pass = 0; pass < piece.passes; ++pass) counts = piece.work() && counts;
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (piece.finish) piece.finish();
            if (round >= warmup && counts && piece.samples) piece.samples->add(ms / piece.passes);
        }
    }
}

std::string ratio_line(std::string_view name, const Samples& ours, const Samples& baseline,
                       std::string_view target, int digits) {
    const double base = baseline.median();
    return fmt::format("ratio {} {:.{}f} target {}", name, base > 0 ? ours.median() / base : 0.0, digits,
                       target);
}

}  // namespace norvane::bench
