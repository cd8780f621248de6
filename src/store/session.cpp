// A run's session, made and ended by its KeepLocks.
#include "store/session.h"

#include "store/fileio.h"

namespace kaldoc {

namespace detail {

namespace {

// The steps of a run are made deep below the command line, which knows
// nothing of sessions: they find their run here. Only the pointer is
// shared; what the run holds belongs to its KeepLocks.
struct Current {
    Session* run = nullptr;
};

Session*& current()
{
    thread_local Current c;
    return c.run;
}

} // namespace

Session::~Session()
{
    for (HeldLock& h : locks)
        os::close_dir(h.dir);
}

Session* current_session()
{
    return current();
}

} // namespace detail

// A KeepLocks made while another lives hands on to that one's run.
KeepLocks::KeepLocks() : outer_(detail::current())
{
    if (outer_ == nullptr) {
        own_ = std::make_unique<detail::Session>();
        detail::current() = own_.get();
    }
}

KeepLocks::~KeepLocks()
{
    if (own_ != nullptr)
        detail::current() = outer_;
}

void KeepLocks::expect(const std::string& path) const
{
    (own_ != nullptr ? own_.get() : outer_)->expected.push_back(path);
}

} // namespace kaldoc
