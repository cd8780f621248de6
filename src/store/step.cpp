// The step's face: the places its paths lie in, what it was given, and
// the listing of what it did; the step is made and ended here.
#include <algorithm>

#include "store/session.h"
#include "store/step_state.h"

namespace kaldoc {

using namespace detail;

Replacement::Replacement(const Options& options) : state_(std::make_unique<State>())
{
    state_->options = options;
}

Replacement::Replacement(const KeepLocks& run, const Options& options) : Replacement(options)
{
    state_->run = run.own_.get();
}

Replacement::~Replacement()
{
    state_->discard();
    state_->release();
}

// The place `path` lies in: a folder inside an image where `images` lets
// the path run through one and the folder is new to the step, or else a
// host folder.
Place& Replacement::State::place(const std::string& path, bool write, Images images)
{
    const std::string dir = dir_prefix(path);
    for (auto& [at, p] : inside) {
        if (at == dir) {
            p->uses(*this, path, write);
            return *p;
        }
    }
    const bool known_before = std::any_of(folders.begin(), folders.end(), [&](const auto& f) { return f->dir == dir; });
    if (!known_before && images != Images::none) {
        if (std::unique_ptr<Place> p = image_place(dir, path, write, images, *this); p != nullptr) {
            inside.emplace_back(dir, std::move(p));
            return *inside.back().second;
        }
    }
    return plain_folder(path, write);
}

// Each place inside another hands on what it changed.
bool Replacement::State::stage_places()
{
    // Staging adds files, which may declare more places (those that links
    // lead to): the places are collected first.
    std::vector<Place*> all;
    all.reserve(inside.size());
    for (auto& p : inside)
        all.push_back(p.second.get());
    return std::all_of(all.begin(), all.end(), [this](Place* p) { return p->stage(*this); });
}

// What the places write in place, after the host's renames.
bool Replacement::State::write_places_in_place()
{
    return std::all_of(inside.begin(), inside.end(), [this](auto& p) { return p.second->write_in_place(*this); });
}

bool Replacement::State::add(const std::string& target, std::span<const std::byte> data)
{
    return place(target, true).add(*this, target, data);
}

// A file the step was given, on the listing of what it did.
void Replacement::State::told(const std::string& shown, Outcome outcome)
{
    outcomes.push_back({shown, folder_of(shown), outcome, {}});
}

void Replacement::State::record(Entry e)
{
    e.line = outcomes.size();
    told(e.shown, e.outcome);
    entries.push_back(std::move(e));
}

void Replacement::uses(const std::string& path, bool write, Images images)
{
    state_->place(path, write, images);
}

bool Replacement::read(const std::string& path, std::span<std::byte> out, std::uint64_t offset)
{
    return state_->place(path, false).read(*state_, path, out, offset);
}

bool Replacement::read_prefix(const std::string& path, std::span<std::byte> out, std::size_t& got)
{
    got = 0;
    return state_->place(path, false).read_prefix(*state_, path, out, got);
}

bool Replacement::add(const std::string& target, std::span<const std::byte> data)
{
    return state_->add(target, data);
}

bool Replacement::add_patched(const std::string& target, std::uint64_t offset, std::span<const std::byte> patch)
{
    return state_->place(target, true).add_patched(*state_, target, offset, patch);
}

bool Replacement::commit(std::vector<StepFile>& listing)
{
    return state_->commit(listing);
}

bool Replacement::commit()
{
    std::vector<StepFile> listing;
    return state_->commit(listing);
}

} // namespace kaldoc