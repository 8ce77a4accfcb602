// Common set-up of the stub's host tests: a fresh fake firmware and the stub's globals at their
// start-of-boot values.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efistub/stub.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/uefi/fake_protocols.h"
#include "tests/fakes/uefi/fake_uefi.h"

// Test doubles of the other parts of the image the stub calls (stub_doubles.cpp).
namespace stub_doubles {
struct state {
    int64_t unpack_result = 0x1234;
    uint64_t unpack_output = 0, unpack_virt = 0;
    int unpack_calls = 0;
    size_t unpack_at_call = 0;          // firmware calls made before the unpack
    const char* unpack_error = nullptr; // reported through the callback, then -1
    uint64_t entropy = 0;
    int entropy_calls = 0;
    uint64_t sev_status = 0, snp_unsupported = 0;
    int sev_guest_init_calls = 0;
    std::vector<std::pair<uint64_t, uint64_t>> unaccepted;
};
state& doubles();
void reset();
} // namespace stub_doubles

class StubTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// UTF-16 load options from ASCII/Latin-1 text.
std::vector<uint16_t> u16(const std::string& text);
std::string log_line(const std::string& marked); // "\0013ERROR: x\n" -> "EFI stub: ERROR: x\r\n"
