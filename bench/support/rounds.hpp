#pragma once
// Rounds of a benchmark: its own work and its baseline are measured in
// turn, a round at a time, so that what else the machine runs meanwhile
// weighs on both alike. The machine's speed wanders by half and more over
// stretches of seconds, and a run's medians of work and baseline fall in
// unlike stretches; the two pieces of one round run within a second of each
// other, so the ratio is taken round by round and its median reported,
// which one lucky or unlucky round does not move.
// A piece far shorter than the one it is compared with is run several times
// for one figure: a short run can fall wholly in a fast or a slow stretch.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::bench {

// The times one piece of work took, one a round, in milliseconds of
// processor time: what all threads of the process used, so that the time the
// shared machine gives to other programs meanwhile is not counted.
class Samples {
public:
    // `round` is the round the figure was taken in, for pairing with another
    // piece's figure of the same round.
    void add(double ms, int round = -1) {
        ms_.push_back(ms);
        rounds_.push_back(round);
    }
    // The middle time; of an even count, the mean of the two middle ones.
    double median() const;
    double min() const;
    std::size_t count() const { return ms_.size(); }
    // The median of this piece's figure over `other`'s, round by round, of
    // the rounds both have a figure of (over the mean of `other`'s where it
    // has several in a round: a baseline measured just before and just after
    // the work); 0 when they have none in common.
    double median_ratio_to(const Samples& other) const;

private:
    std::vector<double> ms_;
    std::vector<int> rounds_;
};

// One piece of a round. `prepare` runs untimed before each measurement and
// `finish` untimed after it (to free what the work made); `work` is timed
// `passes` times in a row and the figure is the time of one pass. A `work`
// that returns false did not do what is measured (a script that stopped at a
// limit): that round's figure is not taken.
struct Piece {
    std::function<void()> prepare;
    std::function<bool()> work;
    Samples* samples = nullptr;
    int passes = 1;
    std::function<void()> finish = {};
};

// Keeps the whole process, and the threads it starts from then on, on one
// processor: the one of those it may use that runs a short probe fastest.
// The processors of a shared machine are each fast or slow for seconds at a
// time (what else runs beside them, here or on the host), and work and
// baseline slow down unlike each other: measured on different processors,
// or with the work's threads spread over several, they are not measured
// alike. Call it first in main, before any thread is started; where it
// cannot, the process runs as it was.
void keep_to_one_processor();

// Runs `warmup` rounds whose figures are dropped, then `rounds` counted
// ones. Each round runs every piece once; the round r starts at the piece
// r modulo their number, so that no piece always follows the same one;
// unless `in_turn` is false, where every round runs them as listed (a
// baseline listed just before and just after the work stays so).
void run_rounds(int warmup, int rounds, const std::vector<Piece>& pieces, bool in_turn = true);

// The ratio line of the benchmarks, "ratio <name> <ours/baseline> target <limit>"
// with `digits` decimals, the median of the ratios of the rounds.
std::string ratio_line(std::string_view name, const Samples& ours, const Samples& baseline,
                       std::string_view target, int digits = 2);

}  // namespace norvane::bench
