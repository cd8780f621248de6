// kaldoc_test_volume <image> <inner> <file>: opens the AmigaDOS volume of a
// hard-disk file through amiga::open, gives <file> in the folder <inner>
// new bytes of its length (byte i is (i * 7 + 3) % 251), checks the volume
// and writes its changed blocks into the image in place. For the tests'
// bound on the memory a rewrite in a huge image takes; unsanitized, so that
// its peak is its own.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "amiga/volume.h"

namespace {

class FileDevice final : public kaldoc::Device {
public:
    FileDevice(std::fstream& file, std::uint64_t size) : file_(file), size_(size) {}
    [[nodiscard]] std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, std::span<std::byte> out, std::string& why) override
    {
        file_.clear();
        file_.seekg(static_cast<std::streamoff>(offset));
        file_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
        if (static_cast<std::size_t>(file_.gcount()) == out.size())
            return true;
        why = "cannot be read";
        return false;
    }

private:
    std::fstream& file_;
    std::uint64_t size_;
};

int fail(const std::string& why)
{
    // Nothing is left to do if stderr fails: the status still tells.
    (void)std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    std::fstream file(argv[1], std::ios::binary | std::ios::in | std::ios::out);
    file.seekg(0, std::ios::end);
    FileDevice device(file, static_cast<std::uint64_t>(file.tellg()));
    std::string inner = argv[2];
    std::unique_ptr<kaldoc::Volume> volume;
    std::string why;
    if (!kaldoc::amiga::open(device, inner, volume, why))
        return fail(why);
    kaldoc::VolumeFile f;
    bool found = false;
    if (!volume->find(inner, argv[3], f, found, why) || !found)
        return fail(found ? why : "not found");
    std::vector<std::byte> data(f.size);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::byte>((i * 7 + 3) % 251);
    if (!volume->write(inner, argv[3], data, 1766707200, why) || !volume->check(why))
        return fail(why);
    for (const kaldoc::Change& c : volume->changes()) {
        file.clear();
        file.seekp(static_cast<std::streamoff>(c.offset));
        file.write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
    }
    return file.flush() ? 0 : fail("cannot be written");
}
