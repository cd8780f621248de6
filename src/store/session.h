// The run a step belongs to: the locks its ended steps hold until it ends,
// the files all its steps use, the files it kept a backup of. Owned by the
// run's KeepLocks, which each step of the run is given.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "store/listing.h"
#include "sys/os.h"

namespace kaldoc::detail {

// A folder an ended step of the run locked, handed on to the next step.
struct HeldLock {
    std::string id;
    bool exclusive = false;
    os::Dir dir;
    // cppcheck-suppress unusedStructMember ; handed on to the next step, which takes it
    Listing names; // the folder's names: nobody else can have changed them
    bool listed = false;
};

class Session {
public:
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    std::vector<HeldLock> locks;
    std::vector<std::string> expected; // the files the run's steps use
    // Files an earlier step of the run kept a backup of: a backup holds what
    // the file held before the run, so each file gets one.
    std::set<std::string> backed_up;
    unsigned long commits = 0; // steps of the run committed
};

} // namespace kaldoc::detail
