// AeDRMExecute: the engine's loop. Once a second (the tick) it places queued items into messages,
// registers, pings and polls, and submits the posts that are due; on every pass it lets packages
// step; between ticks it waits in the user agent while transfers run, or sleeps, until the limit.
// Every time here is monotonic; only the tick's wall time goes into the messages made in it.
#include "skmd/drm/ae_drm.h"
#include "skmd/drm/ae_execute.h"
#include "skmd/drm/ae_time.h"

namespace {

ae_drm_hooks hooks{};

// Due when no tick ran yet, or a whole tick period has passed since the last one (a clock that
// reads earlier than the last tick counts as no time passed).
bool ae_drm_tick_due(ae_time_value now) {
    const ae_time_value last = ae_drm_engine_state().last_tick;
    if (ae_time_is_zero(last)) return true;
    return ae_time_compare(ae_time_sub(now, last), AE_DRM_TICK_PERIOD) >= 0;
}

void tick(ae_time_value now) {
    ae_drm_engine &engine = ae_drm_engine_state();
    engine.last_tick = now;
    engine.last_tick_wall = ae_time_now();
    ae_drm_process_queue();
    ae_drm_process_servers();
    ae_drm_submit_posts();
    if (hooks.remote_tick != nullptr) hooks.remote_tick(now);
}

ae_time_value not_negative(ae_time_value t) { return t.sec < 0 ? ae_time_value{0, 0} : t; }

// How long a pass may wait: up to the next tick, or up to the deadline when that comes first;
// false once the deadline has passed.
bool ae_drm_compute_wait(ae_time_value deadline, ae_time_value &wait) {
    const ae_time_value now = ae_time_mono_now();
    const ae_time_value next_tick = ae_time_add(ae_drm_engine_state().last_tick, AE_DRM_TICK_PERIOD);
    if (ae_time_compare(deadline, next_tick) <= 0) {
        wait = not_negative(ae_time_sub(deadline, now));
        return !ae_time_is_zero(wait);
    }
    wait = not_negative(ae_time_sub(next_tick, now));
    return true;
}

}  // namespace

ae_drm_hooks &ae_drm_engine_hooks() { return hooks; }

int32_t AeDRMExecute(const ae_time_value *limit) {
    ae_drm_engine &engine = ae_drm_engine_state();
    if (engine.devices.empty() || !engine.devices[0] || engine.user_agent == nullptr) return AE_INVALID_ARGUMENT;
    const ae_time_value start = ae_time_mono_now();
    const ae_time_value deadline = limit != nullptr ? ae_time_add(start, *limit) : ae_time_value{0, 0};

    for (;;) {
        ae_time_value now = ae_time_mono_now();
        if (ae_drm_tick_due(now)) tick(now);
        if (hooks.package_step != nullptr) hooks.package_step();

        // How long this pass may wait: up to the next tick, or up to the deadline when that
        // comes first (the call ends once it has passed).
        ae_time_value wait = {0, 0};
        if (limit != nullptr && !ae_drm_compute_wait(deadline, wait)) return AE_SUCCESS;

        if (ae_web_user_agent_busy(engine.user_agent)) {
            int32_t result = ae_web_user_agent_run(engine.user_agent, limit != nullptr ? &wait : nullptr);
            if (result != AE_SUCCESS) return result;
            continue;
        }
        if (limit == nullptr || engine.settings.yield_on_idle) return AE_SUCCESS;
        // A package with work to do makes the loop run again at once.
        if (hooks.transfer_idle == nullptr || hooks.transfer_idle()) {
            ae_time_value at{0, 0};
            if (hooks.transfer_wake != nullptr && hooks.transfer_wake(&at)) {
                const ae_time_value until = not_negative(ae_time_sub(at, ae_time_mono_now()));
                if (ae_time_compare(until, wait) < 0) wait = until;
            }
            ae_time_sleep(wait);
        }
    }
}
