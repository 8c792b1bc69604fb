// Runs the test process with no room for a worker's start: no new thread, or all but a few descriptors taken.
#pragma once

#include "descriptorshortage.h"
#include "threadshortage.h"

#include <memory>

// The two ways a start can find no room, as a test's row chooses; both end
// with the object.
class RoomShortage
{
public:
    // noThread: no new thread can be made; else exactly freeDescriptors are free.
    RoomShortage(bool noThread, int freeDescriptors);

    bool isValid() const;

private:
    std::unique_ptr<DescriptorShortage> m_descriptors;
    std::unique_ptr<ThreadShortage> m_thread;
};
