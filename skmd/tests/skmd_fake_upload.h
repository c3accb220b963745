// Uploads begun in-process the way the engine begins them, for fixtures whose TearDown ends the
// uploads a case left running (skmd_end_all_uploads).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>

#include "skmd/skmd_ae_cb.h"

namespace skmd_test {

// One upload as the engine holds it: its file list, parameters and the user-data word. skmd keeps
// pointers to the file list until the upload ends, so the object must outlive the upload.
struct fake_upload {
    ae_file_upload_spec spec{};
    ae_file_upload_spec *specs[2] = {&spec, nullptr};
    ae_file_upload_request_param params{};
    void *user = nullptr;
    std::string name, client;

    fake_upload(const char *file, const char *client_id, int64_t position = 0) : name(file) {
        spec.file_name = name.c_str();
        spec.position = position;
        if (client_id != nullptr) {
            client = client_id;
            params.mask = AE_UPLOAD_PARAM_CLIENT_ID;
            params.client_id = client.c_str();
        }
    }
    fake_upload(const fake_upload &) = delete;
    fake_upload &operator=(const fake_upload &) = delete;

    file_upload *begin() {
        EXPECT_EQ(1, skmd_on_file_upload_begin(1, specs, &params, &user));
        return static_cast<file_upload *>(user);
    }
    // One data call: 1 and the bytes handed over (empty when none), or 0.
    int data(std::string *out = nullptr) {
        ae_file_stat *stat = nullptr;
        const char *data = nullptr;
        int32_t length = 0;
        const int rc = skmd_on_file_upload_data(1, &stat, &data, &length, user);
        if (out != nullptr) *out = data != nullptr ? std::string(data, static_cast<size_t>(length)) : std::string();
        return rc;
    }
};

// A base of such fixtures: the fake uploads of a case live in the fixture, so they are still there
// when TearDown ends what the case began (also after a failed ASSERT left the case early).
class fake_upload_owner {
protected:
    fake_upload &upload(const char *file, const char *client_id, int64_t position = 0) {
        return uploads_.emplace_back(file, client_id, position);
    }

private:
    std::deque<fake_upload> uploads_;  // a deque: the ones made earlier never move
};

}  // namespace skmd_test
