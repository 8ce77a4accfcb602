// Puts the setup program's globals and the fake PC back to their state at program start.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "image/setup/rm_setup.h"
#include "image/setup/rm_video.h"
#include "tests/fakes/bios/fake_bios.h"
#include "tests/fakes/bios/setup_start.h"

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override { setup_program_start(); }

    // Puts text into low memory and makes it the command line.
    static void set_cmdline(const std::string& text, uint32_t at = 0x20000)
    {
        fake_bios::poke_string(at, text);
        rm_boot_params.hdr.cmd_line_ptr = at;
    }

    static fake_bios::machine& pc() { return fake_bios::m(); }
};
