// What other processes do to the entries of a folder, as the kernel reports
// it (inotify): opens, reads, writes and closes, from the watch's start.
#pragma once

#include "descriptor.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class FolderWatch {
public:
    enum class Event { opened, read, written, closedAfterWriting, closedWithoutWriting };

    explicit FolderWatch(const std::filesystem::path& folder);

    // The events on the entry `name` (a file or a folder) so far, in order.
    std::vector<Event> eventsOn(const std::string& name);

    // How many times `event` happened to the entry `name` so far.
    std::size_t count(const std::string& name, Event event);

private:
    Descriptor descriptor_;
    std::vector<std::pair<std::string, std::uint32_t>> seen_;
};
