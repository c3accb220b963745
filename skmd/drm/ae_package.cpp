// The package list and its step. A cancel, pause or pre-emption only marks the package; the step
// carries it out once the running instruction has no request outstanding, so an HTTP transaction
// is never cut.
#include <strings.h>

#include <new>

#include "skmd/drm/ae_element.h"
#include "skmd/drm/ae_engine.h"
#include "skmd/drm/ae_execute.h"
#include "skmd/drm/ae_log.h"
#include "skmd/drm/ae_package.h"
#include "skmd/drm/ae_queue.h"
#include "skmd/drm/ae_remote.h"
#include "skmd/drm/ae_soap.h"
#include "skmd/drm/ae_time.h"

namespace {

constexpr uint32_t kPsPriority = 1;
constexpr uint32_t kCat = AE_LOG_CATEGORY_FILE_TRANSFER;
// Packages a server may have queued at once; one beyond is answered as failed (sc 3, ec 0).
constexpr size_t kMaxPackages = AE_DRM_MAX_PACKAGES;

uint64_t refused = 0;  // packages answered as failed because the list was full
uint64_t deferred = 0;  // packages whose pre-emption was put off: the pre-empted ones held too much
kvx_log_limit refused_log;
kvx_log_limit deferred_log;

// Kept in ascending order of the priority number, so the front is the most urgent. The list owns
// its packages, and erasing an entry frees the package with its remaining instructions.
std::vector<std::unique_ptr<ae_drm_package>> packages;

void destroy_instruction(ae_drm_instruction *i) {
    if (i != nullptr) i->ops->destroy(i);
}

bool same_text(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

// Inserts after the packages of equal priority.
void insert(std::unique_ptr<ae_drm_package> p) {
    // Passing over equal numbers keeps arrival order among them: a new 2 put into 1, 2, 2, 3 lands
    // just before the 3.
    auto at = packages.begin();
    while (at != packages.end() && (*at)->priority <= p->priority) ++at;
    packages.insert(at, std::move(p));
}

// Destroys the package, so neither p nor text borrowed from it, such as its job id, may be used
// afterwards.
void remove(ae_drm_package *p) {
    for (auto it = packages.begin(); it != packages.end(); ++it) {
        if (it->get() == p) {
            packages.erase(it);
            return;
        }
    }
}

// A package whose command would keep more than is left: Ps(3, 0), as for a full list.
void refuse_kept(ae_drm_package *p) {
    // Shares the counter and the log limiter with refusals for a full list, so a mix of both kinds
    // is still held to one limit.
    ++refused;
    AE_LOG_LIMITED(refused_log, AE_LOG_ERROR, kCat,
                   "FileXfer package (id=%s): refused, its instructions would keep more than the %zu bytes left",
                   p->job_id.c_str(), p->keep_left);
    ae_drm_package_post_status(p, AE_PACKAGE_FAILED, AE_XFER_NO_MEMORY);
}

// False means the package has already been answered as failed and the caller must drop it. True
// means carry on, which includes an element that was skipped because its name is unknown.
bool ae_drm_package_add_instruction(ae_drm_package *p, ae_xml_element *element) {
    const char *name = element->name.c_str();
    ae_drm_instruction *i = nullptr;
    if (same_text(name, "FileTransfer.Upload")) {
        i = ae_file_upload_new(p);
    } else if (same_text(name, "FileTransfer.Download")) {
        i = ae_file_download_new(p);
    } else {
        if (ae_drm_engine_state().settings.log_level > 0)
            ae_log_ex(AE_LOG_ERROR, kCat, "FileXfer package (id=%s): unrecognized instruction: %s", p->job_id.c_str(),
                      name);
        return true;
    }
    if (i == nullptr) return true;
    if (i->ops->initialize(i, element) == 0) {
        // The flag is set by ae_drm_package_keep when a request exceeds the budget, and it
        // separates that case from an ordinary initialization error, which reports the
        // instruction's own code.
        if (p->over_budget) {
            refuse_kept(p);
            destroy_instruction(i);
            return false;
        }
        // The instruction is not in the list yet, hence the + 1 for a number counted from 1.
        ae_log_ex(AE_LOG_ERROR, kCat, "FileXfer package (id=%s): instruction %d initialization failed with code: %d",
                  p->job_id.c_str(), static_cast<int>(p->instructions.size()) + 1, i->error);
        // The error code is read from the instruction, so destroying it has to come after this.
        ae_drm_package_post_status(p, AE_PACKAGE_FAILED, i->error);
        destroy_instruction(i);
        return false;
    }
    try {
        // Ownership passes to the package here; from then on its destructor or execute_current
        // frees the instruction.
        p->instructions.push_back(i);
    } catch (const std::bad_alloc &) {
        destroy_instruction(i);
    }
    return true;
}

// Picks the package for this step. One that is running or has a request pending comes before the
// front of the list, so it can reach a clean stopping point first. Example: A with priority 3 runs
// and B with priority 1 arrives, giving B, A. A is found at position 1 and marked for pre-emption;
// once it is PREEMPTED no entry is active and B is taken. When B is gone, A is the front again and
// is reactivated.
ae_drm_package *ae_drm_package_select() {
    for (size_t n = 0; n < packages.size(); ++n) {
        ae_drm_package *p = packages[n].get();
        if (p->state == AE_PACKAGE_RUNNING) {
            if (n != 0) p->state = AE_PACKAGE_PREEMPT_PENDING;
            return p;
        }
        if (p->state == AE_PACKAGE_PREEMPT_PENDING || p->state == AE_PACKAGE_CANCEL_PENDING ||
            p->state == AE_PACKAGE_PAUSE_PENDING)
            return p;
    }
    // No package is active, so the front is either new or was pre-empted earlier.
    return packages.empty() ? nullptr : packages.front().get();
}

void event(ae_drm_instruction *i, int32_t e) {
    if (i != nullptr) i->ops->event(i, e);
}

bool busy(ae_drm_instruction *i) { return i != nullptr && i->ops->busy(i) != 0; }

size_t held(ae_drm_instruction *i) { return i != nullptr ? i->ops->held(i) : 0; }

// Whether pre-empting the package now keeps everything pre-empted packages hold within their
// budget, and within the engine's figure beside the tunnel bytes the remote sessions hold; when
// it does not, the package runs on and the more urgent one waits behind it (asked again each
// time it is not busy: after its next chunk it may hold less).
bool preemption_fits(ae_drm_package *p, ae_drm_instruction *i) {
    const size_t keep = held(i);
    // The package is still PREEMPT_PENDING at this point, so its own bytes are not in this sum and
    // are not counted twice.
    const size_t kept = ae_drm_packages_preempted_bytes();
    const size_t tunnel = ae_drm_remote_held();
    // Each limit is compared before anything is subtracted from it, so the unsigned differences
    // cannot wrap. With a budget of 100, keep 60 and kept 50, the test is 50 <= 40 and the
    // pre-emption is put off.
    if (keep <= AE_DRM_MAX_PREEMPTED_BYTES && kept <= AE_DRM_MAX_PREEMPTED_BYTES - keep &&
        tunnel <= AE_DRM_MAX_HELD_BYTES && keep + kept <= AE_DRM_MAX_HELD_BYTES - tunnel)
        return true;
    // The flag makes a package count and log once, however often the question is asked again.
    if (!p->deferred) {
        p->deferred = true;
        ++deferred;
        AE_LOG_LIMITED(deferred_log, AE_LOG_INFO, kCat,
                       "FileXfer package (id=%s): runs on, preempted packages would hold %zu bytes", p->job_id.c_str(),
                       keep + kept);
    }
    return false;
}

// Runs the front instruction once. While that is not done it stays at the front, and a later step
// continues it.
void execute_current(ae_drm_package *p) {
    ae_drm_instruction *i = p->instructions.front();
    i->ops->execute(i);
    if (i->state != AE_INSTRUCTION_DONE) return;
    if (i->error == AE_XFER_NONE) {
        // The finished instruction is still in the list, so a size of 1 means it was the last.
        if (p->instructions.size() == 1) {
            ae_log_ex(AE_LOG_INFO, kCat, "FileXfer package (id=%s): complete", p->job_id.c_str());
            p->state = AE_PACKAGE_COMPLETE;
        } else {
            // Moves on only when another instruction follows, so a final status carries the number
            // of the instruction that completed or failed.
            ++p->current;
        }
    } else {
        ae_log_ex(AE_LOG_ERROR, kCat, "FileXfer package (id=%s): failed at instruction %d", p->job_id.c_str(),
                  p->current);
        // Instructions after the failed one are not run; they are freed with the package.
        p->state = AE_PACKAGE_FAILED;
        p->error = i->error;
    }
    // The pointer leaves the list before the object is freed, otherwise the package's destructor
    // would destroy it a second time. The error has been copied out above.
    p->instructions.erase(p->instructions.begin());
    destroy_instruction(i);
}

// Advances one package by one step: first the state change that is due, then one execute call if
// the package is running, and last the final status and removal if it has ended.
void step(ae_drm_package *p) {
    const char *job = p->job_id.c_str();
    ae_drm_instruction *i = p->instructions.empty() ? nullptr : p->instructions.front();
    if (i == nullptr) {
        p->state = AE_PACKAGE_FAILED;
        p->error = AE_XFER_NO_MEMORY;
    } else {
        switch (p->state) {
        case AE_PACKAGE_NEW:
            ae_log_ex(AE_LOG_DEBUG, kCat, "FileXfer package (id=%s): started", job);
            // Starting does not use up the step: the first instruction is executed further down in
            // this same call.
            p->state = AE_PACKAGE_RUNNING;
            ae_drm_package_post_status(p, AE_PACKAGE_RUNNING, AE_XFER_NONE);
            break;
        case AE_PACKAGE_PREEMPT_PENDING:
            // The state stays pending, so the next step selects this package again and repeats the
            // test.
            if (busy(i)) return;
            if (!preemption_fits(p, i)) {
                // Back to running, so this step still does work. The next selection finds the
                // package behind the front and marks it again.
                p->state = AE_PACKAGE_RUNNING;
                break;
            }
            ae_log_ex(AE_LOG_DEBUG, kCat, "FileXfer package (id=%s): preempted", job);
            event(i, AE_FILE_TRANSFER_PREEMPT);
            p->state = AE_PACKAGE_PREEMPTED;
            ae_drm_package_post_status(p, AE_PACKAGE_PREEMPTED, AE_XFER_NONE);
            // Returning here skips execution and keeps the package in the list, where it waits to
            // become the front again.
            return;
        case AE_PACKAGE_PREEMPTED:
            ae_log_ex(AE_LOG_DEBUG, kCat, "FileXfer package (id=%s): reactivated", job);
            event(i, AE_FILE_TRANSFER_REACTIVATE);
            p->state = AE_PACKAGE_RUNNING;
            ae_drm_package_post_status(p, AE_PACKAGE_RUNNING, AE_XFER_NONE);
            break;
        case AE_PACKAGE_CANCEL_PENDING:
        case AE_PACKAGE_PAUSE_PENDING: {
            if (busy(i)) return;
            const bool pause = p->state == AE_PACKAGE_PAUSE_PENDING;
            if (pause)
                ae_log_ex(AE_LOG_DEBUG, kCat, "FileXfer package (id=%s): paused", job);
            else
                ae_log_ex(AE_LOG_DEBUG, kCat, "FileXfer package (id=%s): cancelled", job);
            // The instruction hears of the cancel or pause before the package is removed below,
            // which destroys it.
            event(i, pause ? AE_FILE_TRANSFER_PAUSE : AE_FILE_TRANSFER_CANCEL);
            p->state = pause ? AE_PACKAGE_PAUSED : AE_PACKAGE_CANCELLED;
            break;
        }
        default: break;
        }
        // Reached in the running state by a package that was just started or reactivated, one
        // whose pre-emption was put off, and one that was already running.
        if (p->state == AE_PACKAGE_RUNNING) execute_current(p);
    }
    switch (p->state) {
    case AE_PACKAGE_COMPLETE:
    case AE_PACKAGE_FAILED:
    case AE_PACKAGE_CANCELLED:
    case AE_PACKAGE_PAUSED:
        // The status must be posted before the removal, which frees the package it is built from.
        ae_drm_package_post_status(p, p->state, p->error);
        remove(p);
        break;
    default: break;
    }
}

bool ae_drm_transfer_idle() { return ae_drm_package_head_waiting() != 0; }

// Reports a wake time for the front package's current instruction; a zero time means none is set,
// and the output is then left untouched.
bool transfer_wake(ae_time_value *at) {
    if (packages.empty() || packages.front()->instructions.empty()) return false;
    const ae_drm_instruction *i = packages.front()->instructions.front();
    if (ae_time_is_zero(i->wake_at)) return false;
    *at = i->wake_at;
    return true;
}

}  // namespace

ae_drm_package::~ae_drm_package() {
    for (ae_drm_instruction *i : instructions) destroy_instruction(i);
}

const std::vector<std::unique_ptr<ae_drm_package>> &ae_drm_packages() { return packages; }

// The argument is ignored: whatever the transport's code, the result is the same package error.
int32_t ae_drm_transfer_error_of(int32_t) { return AE_XFER_TRANSPORT; }

uint64_t ae_drm_packages_refused() { return refused; }

// Covers packages in the list. One still being built is not in it yet, which is why
// ae_drm_package_execute charges that one against what is left over.
size_t ae_drm_packages_kept_bytes() {
    size_t total = 0;
    for (const auto &p : packages) total += p->kept;
    return total;
}

// Charges bytes to the package's budget. With 1000 left, a request for 300 leaves 700 and adds 300
// to kept; a following request for 800 changes neither figure but sets over_budget, which stays
// set.
bool ae_drm_package_keep(ae_drm_package *package, size_t bytes) {
    if (bytes > package->keep_left) {
        package->over_budget = true;
        return false;
    }
    package->keep_left -= bytes;
    package->kept += bytes;
    return true;
}

uint64_t ae_drm_preemptions_deferred() { return deferred; }

size_t ae_drm_packages_preempted_bytes() {
    size_t total = 0;
    // Packages still waiting for their pre-emption are left out; preemption_fits adds the
    // candidate's bytes itself.
    for (const auto &p : packages)
        if (p->state == AE_PACKAGE_PREEMPTED && !p->instructions.empty()) total += held(p->instructions.front());
    return total;
}

// The number can go up but not down, and a higher number means less urgent. The list is not sorted
// again here, so a package's own place depends on the value it has when insert runs.
void ae_drm_package_raise_priority(ae_drm_package *package, int32_t priority) {
    if (package != nullptr && priority > package->priority) package->priority = priority;
}

// Builds the status element, turns it into text and queues it for the package's device and server.
// If either conversion fails or there is no queue, the status is dropped and the caller is not
// told.
void ae_drm_package_post_status(const ae_drm_package *p, int32_t state, int32_t error) {
    ae_xml_element_ptr e(ae_drm_element_package_status(p->has_job_id ? p->job_id.c_str() : nullptr, state, error,
                                                       p->current));
    if (!e) return;
    ae_text text = ae_drm_element_to_text(e.get());
    if (!text) return;
    ae_drm_engine &engine = ae_drm_engine_state();
    if (engine.queue == nullptr) return;
    ae_drm_queue_add(engine.queue, AE_DRM_QUEUE_ITEM_OTHER, p->device_id, p->server_id, std::move(text),
                     kPsPriority);
}

// Returns 0 when memory runs out and 1 once the command has been dealt with, even if the package
// was refused. Such a failure reaches the server as a package status, while the command status
// stays at success. Until insert takes it, the package belongs to the local pointer, so every
// early return frees it.
int ae_drm_package_execute(int32_t device_id, int32_t server_id, ae_drm_soap_method *method,
                           ae_drm_soap_command_status *status) {
    status->code = AE_DRM_SOAP_COMMAND_STATUS_SUCCESS;
    status->reason = nullptr;
    std::unique_ptr<ae_drm_package> p(new (std::nothrow) ae_drm_package);
    if (!p) return 0;
    try {
        p->device_id = device_id;
        p->server_id = server_id;
        if (const char *job = ae_drm_soap_get_attribute_value_by_name(method, "jobId")) {
            p->job_id = job;
            p->has_job_id = true;
        }
        if (const char *id = ae_drm_soap_get_attribute_value_by_name(method, "id")) {
            p->id = id;
            p->has_id = true;
        }
    } catch (const std::bad_alloc &) {
        return 0;
    }
    if (!p->has_job_id || !p->has_id) {
        ae_drm_package_post_status(p.get(), AE_PACKAGE_FAILED, AE_XFER_BAD_PACKAGE);
        return 1;
    }
    // Checked before the instructions are parsed, so a full list costs no more than the two ids.
    if (packages.size() >= kMaxPackages) {
        ++refused;
        AE_LOG_LIMITED(refused_log, AE_LOG_ERROR, kCat, "FileXfer package (id=%s): refused, %zu packages queued",
                       p->job_id.c_str(), packages.size());
        ae_drm_package_post_status(p.get(), AE_PACKAGE_FAILED, AE_XFER_NO_MEMORY);
        return 1;
    }
    const size_t queued = ae_drm_packages_kept_bytes();
    // The budget is shared: a new package gets what the queued ones have left, and zero if they
    // already reach the limit, since the unsigned subtraction would wrap otherwise.
    p->keep_left = queued < AE_DRM_MAX_KEPT_BYTES ? AE_DRM_MAX_KEPT_BYTES - queued : 0;
    // The package object and its two ids are charged first, so even a package with small
    // instructions takes its share.
    if (!ae_drm_package_keep(p.get(), sizeof(ae_drm_package) + ae_drm_kept_text(p->job_id.size()) +
                                          ae_drm_kept_text(p->id.size()))) {
        refuse_kept(p.get());
        return 1;
    }
    ae_log_ex(AE_LOG_DEBUG, kCat, "FileXfer package (id=%s): deployed", p->job_id.c_str());
    for (ae_xml_node *n = method->first_child; n != nullptr; n = n->next) {
        ae_xml_element *body = ae_xml_as_element(n);
        if (body == nullptr || !same_text(body->name.c_str(), "SOAP-ENV:Body")) continue;
        ae_xml_element *instruction = nullptr;
        // Takes the first child that is an element and passes over other nodes. Further elements
        // in the same body are ignored, so a package with several instructions needs a body for
        // each.
        for (ae_xml_node *c = body->first_child; c != nullptr && instruction == nullptr; c = c->next)
            instruction = ae_xml_as_element(c);
        if (instruction == nullptr) continue;
        // The failed status has already been posted, so nothing more is sent here.
        if (!ae_drm_package_add_instruction(p.get(), instruction)) return 1;
    }
    // Also catches a package whose instructions were all skipped as unrecognized.
    if (p->instructions.empty()) {
        ae_drm_package_post_status(p.get(), AE_PACKAGE_FAILED, AE_XFER_BAD_PACKAGE);
        return 1;
    }
    ae_log_ex(AE_LOG_DEBUG, kCat, "FileXfer package (id=%s): initialized", p->job_id.c_str());
    // Has to come before insert, which takes the package and leaves p null. Instruction numbering
    // from 1 starts after this status.
    ae_drm_package_post_status(p.get(), AE_PACKAGE_NEW, AE_XFER_NONE);
    p->current = 1;
    try {
        insert(std::move(p));
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return 1;
}

// Returns 0 only when the job id is absent, and then leaves the command status alone. An id that
// matches no package still counts as success.
int ae_drm_package_cancel(int32_t, ae_drm_soap_method *method, int pause, ae_drm_soap_command_status *status) {
    const char *job = ae_drm_soap_get_attribute_value_by_name(method, "jobId");
    if (job == nullptr) return 0;
    ae_log_ex(AE_LOG_DEBUG, kCat, "FileXfer package (id=%s): %s requested", job, pause ? "pause" : "cancel");
    status->code = AE_DRM_SOAP_COMMAND_STATUS_SUCCESS;
    status->reason = nullptr;
    for (auto &owned : packages) {
        ae_drm_package *p = owned.get();
        if (!same_text(p->job_id.c_str(), job)) continue;
        const bool active = p->state == AE_PACKAGE_RUNNING || p->state == AE_PACKAGE_PREEMPT_PENDING ||
                            p->state == AE_PACKAGE_CANCEL_PENDING || p->state == AE_PACKAGE_PAUSE_PENDING;
        if (active) {
            // Overwrites an earlier pending request, so the latest one wins: a cancel that follows
            // a pause ends as a cancel, and either one replaces a pending pre-emption.
            p->state = pause ? AE_PACKAGE_PAUSE_PENDING : AE_PACKAGE_CANCEL_PENDING;
            return 1;
        }
        ae_log_ex(AE_LOG_DEBUG, kCat, "FileXfer package (id=%s): removed from queue", p->job_id.c_str());
        // The package is new or pre-empted, so it is ended here at once rather than by a later
        // step.
        if (!p->instructions.empty()) event(p->instructions.front(), pause ? AE_FILE_TRANSFER_PAUSE : AE_FILE_TRANSFER_CANCEL);
        ae_drm_package_post_status(p, pause ? AE_PACKAGE_PAUSED : AE_PACKAGE_CANCELLED, AE_XFER_NONE);
        remove(p);
        // Leaving right after the removal matters: the erase has invalidated the loop's iterators.
        return 1;
    }
    return 1;
}

void ae_drm_package_step() {
    ae_drm_package *p = ae_drm_package_select();
    if (p != nullptr) step(p);
}

// An empty list counts as waiting. A front package without instructions does not, because a step
// still has to fail and remove it.
int32_t ae_drm_package_head_waiting() {
    if (packages.empty()) return 1;
    ae_drm_package *p = packages.front().get();
    if (p->instructions.empty()) return 0;
    ae_drm_instruction *i = p->instructions.front();
    return i->ops->waiting(i);
}

void ae_drm_packages_start() {
    // Clears packages and counters of an earlier run before the hooks are set.
    ae_drm_packages_stop();
    ae_drm_hooks &h = ae_drm_engine_hooks();
    h.package_step = ae_drm_package_step;
    h.transfer_idle = ae_drm_transfer_idle;
    h.transfer_wake = transfer_wake;
    h.package_execute = ae_drm_package_execute;
    h.package_cancel = ae_drm_package_cancel;
}

void ae_drm_packages_stop() {
    // Frees the packages with their instructions; no final status is posted for them here.
    packages.clear();
    refused = 0;
    deferred = 0;
    refused_log = {};
    deferred_log = {};
}
