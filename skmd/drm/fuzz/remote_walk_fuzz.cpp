// The walk over a remote session's GET body under a fuzzer: arbitrary bytes as the body, every
// frame handed on must lie wholly inside it, and the walk must end (each step moves forward).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "skmd/drm/ae_remote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *body = reinterpret_cast<const char *>(data);
    size_t frames = 0;
    ae_drm_remote_frame_sink sink;
    sink.data = [&](uint32_t, const char *p, size_t n) {
        if (p < body || p + n > body + size) abort();
        ++frames;
    };
    sink.control = [&](uint32_t, uint32_t, uint32_t) { ++frames; };
    ae_drm_remote_walk(body, size, sink);
    // A frame takes at least 16 bytes.
    if (frames > size / 16) abort();
    return 0;
}
