// A run's session, made and ended by its KeepLocks.
#include "store/session.h"

#include "store/fileio.h"

namespace kaldoc {

namespace detail {

Session::~Session()
{
    for (HeldLock& h : locks)
        os::close_dir(h.dir);
}

} // namespace detail

KeepLocks::KeepLocks() : own_(std::make_unique<detail::Session>()) {}

KeepLocks::~KeepLocks() = default;

void KeepLocks::expect(const std::string& path) const
{
    own_->expected.push_back(path);
}

unsigned long KeepLocks::steps_committed() const
{
    return own_->commits;
}

} // namespace kaldoc
