/*
 * Times pieces of work in rounds by processor time and compares them round by round. Each sample
 * keeps its round number, and a ratio is formed only between samples of the same round, so a slow
 * spell that hits both sides largely cancels out. Pinning to one processor is a separate step that
 * belongs before the rounds.
 */
#include "bench/support/rounds.hpp"

#include <sched.h>
#include <time.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace norvane::bench {

// An even count gives the mean of the middle two: 1, 2, 4, 9 gives 3. Without samples the result
// is 0.
double Samples::median() const {
    if (ms_.empty()) return 0;
    std::vector<double> sorted = ms_;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t mid = sorted.size() / 2;
    return sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// Divides each sample by the mean of the other side's samples from its round: 6 against 2 and 4
// gives 2. Rounds without a partner are dropped, and with no pair left the result is 0.
double Samples::median_ratio_to(const Samples& other) const {
    Samples ratios;
    for (std::size_t i = 0; i < ms_.size(); ++i) {
        double sum = 0;
        int n = 0;
        for (std::size_t j = 0; j < other.ms_.size(); ++j)
            if (rounds_[i] == other.rounds_[j]) sum += other.ms_[j], ++n;
        if (n > 0 && sum > 0) ratios.add(ms_[i] / (sum / n));
    }
    return ratios.median();
}

double Samples::min() const {
    if (ms_.empty()) return 0;
    return *std::min_element(ms_.begin(), ms_.end());
}

namespace {

// The time of a short fixed piece of work on the processor the thread is on.
double probe_ms() {
    using Clock = std::chrono::steady_clock;
    double best = 1e300;
    for (int pass = 0; pass < 3; ++pass) {
        // Volatile keeps the compiler from dropping the loop, whose result nobody reads.
        volatile std::uint64_t x = 88172645463325252ull;
        const auto start = Clock::now();
        for (int i = 0; i < 200000; ++i) x = x ^ (x << 13) ^ (x >> 7) ^ (x << 17);
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

// The processor time all threads of the process have used, in milliseconds.
double process_time_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

bool pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace

// Affects the calling thread and the threads it starts later, which inherit the mask; threads
// already running keep theirs.
void keep_to_one_processor() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    int fastest = -1;
    double best = 1e300;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed) || !pin_to(cpu)) continue;
        if (const double ms = probe_ms(); ms < best) {
            best = ms;
            fastest = cpu;
        }
    }
    // The probing has narrowed the mask, so the first one is put back if no processor could be
    // chosen.
    if (fastest < 0 || !pin_to(fastest)) (void)::sched_setaffinity(0, sizeof allowed, &allowed);
}

void run_rounds(int warmup, int rounds, const std::vector<Piece>& pieces, bool in_turn) {
    const int n = static_cast<int>(pieces.size());
    for (int round = 0; round < warmup + rounds; ++round) {
        for (int k = 0; k < n; ++k) {
            // With in_turn the starting piece moves on each round: three pieces run as 0 1 2, then
            // 1 2 0.
            const Piece& piece = pieces[static_cast<std::size_t>(((in_turn ? round : 0) + k) % n)];
            if (piece.prepare) piece.prepare();
            bool counts = true;
            const double start = process_time_ms();
            // The work stands left of && so that it still runs after a failed pass; one failure
            // discards the whole sample.
            for (int pass = 0; pass < piece.passes; ++pass) counts = piece.work() && counts;
            const double ms = process_time_ms() - start;
            if (piece.finish) piece.finish();
            if (round >= warmup && counts && piece.samples) piece.samples->add(ms / piece.passes, round);
        }
    }
}

std::string ratio_line(std::string_view name, const Samples& ours, const Samples& baseline,
                       std::string_view target, int digits) {
    return fmt::format("ratio {} {:.{}f} target {}", name, ours.median_ratio_to(baseline), digits, target);
}

}  // namespace norvane::bench
