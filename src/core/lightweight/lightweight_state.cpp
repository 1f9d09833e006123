/*
 * Keeps the lightweight state of the whole process in one atomic, so reading it takes no lock.
 * Storing a state logs it too, while the compare-and-swap changes it without a log line.
 */
#include "src/core/lightweight/lightweight_state.hpp"

#include <atomic>

#include "libs/logging/log.hpp"

namespace norvane::lightweight {

namespace {

std::atomic<LightweightState> g_state{LightweightState::Normal};

}  // namespace

bool is_in_lightweight_mode() {
    return current_lightweight_state() == LightweightState::Active;
}

LightweightState current_lightweight_state() {
    return g_state.load(std::memory_order_acquire);
}

void store_lightweight_state(LightweightState state) {
    g_state.store(state, std::memory_order_release);
    switch (state) {
        case LightweightState::Normal:
            NV_LOG_INFO(Lightweight, "轻量模式已关闭");
            break;
        case LightweightState::Active:
            NV_LOG_INFO(Lightweight, "轻量模式已开启");
            break;
        case LightweightState::Exiting:
            NV_LOG_INFO(Lightweight, "正在退出轻量模式");
            break;
    }
}

// `expected` is a copy, so the value a failed exchange writes into it is lost to the caller.
bool transition_lightweight_state(LightweightState expected, LightweightState next) {
    return g_state.compare_exchange_strong(expected, next, std::memory_order_acq_rel);
}

}  // namespace norvane::lightweight
