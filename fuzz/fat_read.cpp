// Arbitrary bytes as a DOS disk image: opening it, finding, reading and
// writing files in it end with a volume or a reason, never with a read
// outside the bytes, and what the volume would write lies inside them,
// whole sectors in ascending order.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "fat/volume.h"

using namespace kaldoc;
using kaldoc::fuzz::require;

namespace {

class Bytes final : public Device {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    [[nodiscard]] std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, std::span<std::byte> out, std::string& why) override
    {
        require(offset <= size_ && out.size() <= size_ - offset, "a read inside the image",
                static_cast<std::size_t>(offset));
        std::memcpy(out.data(), data_ + offset, out.size());
        why.clear();
        return true;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// Finds, reads and writes one file; a failure always has its reason, and
// a written file reads back as written.
void one_file(Volume& v, const char* folder, const char* name, std::size_t size)
{
    VolumeFile f;
    bool found = false;
    std::string why;
    if (!v.find(folder, name, f, found, why)) {
        require(!why.empty(), "a failed find has a reason");
        return;
    }
    if (found) {
        std::vector<std::byte> out(static_cast<std::size_t>(std::min<std::uint64_t>(f.size, 1 << 20)));
        if (!v.read(f, 0, out, why))
            require(!why.empty(), "a failed read has a reason");
    }
    const std::vector<std::byte> content(size % 5000 + 1, std::byte{0x5A});
    if (!v.write(folder, name, content, 1700000000, why)) {
        require(!why.empty(), "a failed write has a reason");
        return;
    }
    require(v.find(folder, name, f, found, why) && found && f.size == content.size(),
            "a written file is found with its size");
    std::vector<std::byte> back(content.size());
    require(v.read(f, 0, back, why) && back == content, "a written file reads back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Bytes image(data, size);
    for (const char* typed : {"GAME", "D:/GAME"}) {
        std::string inner = typed;
        std::unique_ptr<Volume> v;
        std::string why;
        if (!fat::open(image, inner, v, why)) {
            require(!why.empty(), "a refused image has a reason");
            continue;
        }
        for (const char* folder : {"", "GAME"})
            for (const char* name : {"PLAYER.LST", "player.l07", "LEVEL.DAT"})
                one_file(*v, folder, name, size);
        why.clear();
        if (!v->check(why))
            require(!why.empty(), "a failed check has a reason");
        std::uint64_t last = 0;
        for (const Change& c : v->changes()) {
            require(c.offset >= last, "changes in ascending order", static_cast<std::size_t>(c.offset));
            require(!c.bytes.empty() && c.bytes.size() % 512 == 0, "whole sectors");
            require(c.offset <= size && c.bytes.size() <= size - c.offset, "a change inside the image",
                    static_cast<std::size_t>(c.offset));
            last = c.offset + c.bytes.size();
        }
    }
    return 0;
}
