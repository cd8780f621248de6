// Helpers shared by the disk image tests: the outside tools they compare
// with, bytes in memory as a device, and a file read back through a volume.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "amiga/adf_tool.h"
#include "fs/volume.h"
#include "support.h"

namespace kaldoc::test {

// ---- Outside tools ----------------------------------------------------------------

// The full path of each of `names`, in their order, when every one can run
// here; otherwise none, and in `why_not` why the first missing one cannot,
// for the test to skip with.
std::vector<std::string> find_tools(const std::vector<std::string>& names, std::string& why_not);

// mkfs.fat, fsck.fat and the mtools the FAT tests call (mcopy, mmd, mdir),
// and env to run them with: true when all are there, else false and why not.
bool have_fat_tools(std::string& why_not);

// One of those tools, mtools without its geometry check (which partitions
// and small images fail): its exit status and all it printed in `output`.
int run_fat_tool(const std::string& name, const std::vector<std::string>& args, std::string& output);

// The same, failing the test unless it exits 0.
void must_run_fat_tool(const std::string& name, const std::vector<std::string>& args);

// unadf, the independent reader of Amiga images, run under timeout: it may
// loop on a disk it does not expect, never for long. Skipped without either.
class UnadfTest : public testing::Test {
protected:
    void SetUp() override;

    // unadf with these arguments, ended after 20 seconds.
    [[nodiscard]] ToolRun unadf(const std::vector<std::string>& args) const;

private:
    std::string unadf_;
    std::string timeout_;
};

// ---- Devices and volumes -------------------------------------------------------

// Bytes in memory as a device; a read past the end fails.
class MemoryDevice final : public Device {
public:
    explicit MemoryDevice(Bytes bytes) : bytes_(std::move(bytes)) {}
    [[nodiscard]] std::uint64_t size() const override { return bytes_.size(); }
    bool read(std::uint64_t offset, std::span<std::byte> out, std::string& why) override;

private:
    Bytes bytes_;
};

// A file's bytes read through a volume, the test failing where it is not
// there or cannot be read.
Bytes contents(Volume& v, const std::string& folder, const std::string& name);

// The number, counted from 1, of the k-th write in a log of file operations
// into an image of that name (the log may be of a twin in another folder).
unsigned nth_image_write(const std::vector<std::string>& log, const std::string& image, std::size_t k);

} // namespace kaldoc::test
