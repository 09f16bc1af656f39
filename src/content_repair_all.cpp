// content-repair-all: repairs the Content.vrax of every folder in the trees
// it is given, each with content-repair's own run, and counts the outcomes.
#include "command_line.h"
#include "platform.h"
#include "repair_run.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr const char* usage =
    "Usage: content-repair-all [FOLDER]...\n"
    "\n"
    "Repairs the file Content.vrax in each FOLDER and in every folder below it, as\n"
    "content-repair does in one folder: raises its version byte from 2 to 3 when\n"
    "its first nine bytes are the expected header at version 2, and leaves any\n"
    "other file exactly as it is. A Content.vrax file given stands for its folder\n"
    "alone. Without a FOLDER it walks the current folder"
#ifdef _WIN32
    ", or, when that is the\n"
    "Windows folder or lies in it, the folder that content-repair-all.exe lies in"
#endif
    ".\n"
    "\n"
    "Each folder that holds a Content.vrax is named, then what became of it:\n"
    "\"Attempting to repair\" or \"Not a valid input\", with the reason on standard\n"
    "error when the file could not be read or repaired. The last line counts\n"
    "the folders by outcome. Links to folders are passed over"
#ifdef _WIN32
    ", and so are folders\n"
    "that are both hidden and system"
#endif
    ". The exit status is 0 when nothing\n"
    "failed, 1 otherwise, 2 for an unknown option.\n"
    "\n"
#ifdef _WIN32
    "  -h, --help, /?  print this help and exit\n"
    "  --version       print the version and exit\n"
    "  --              take every argument after it as a FOLDER\n"
    "\n"
    "The manual is content-repair-all.txt, beside content-repair-all.exe.\n";
#else
    "  -h, --help  print this help and exit\n"
    "  --version   print the version and exit\n"
    "  --          take every argument after it as a FOLDER\n"
    "\n"
    "The manual: man content-repair-all\n";
#endif

// What the last line counts.
struct Counts {
    size_t repaired = 0;
    size_t alreadyRepaired = 0;
    size_t notValid = 0;
    size_t failed = 0;
    size_t passedOver = 0;
};

void tally(Counts& counts, RepairOutcome outcome) {
    switch (outcome) {
    case RepairOutcome::repaired:
        ++counts.repaired;
        return;
    case RepairOutcome::alreadyRepaired:
        ++counts.alreadyRepaired;
        return;
    case RepairOutcome::notValid:
        ++counts.notValid;
        return;
    case RepairOutcome::cannotRead:
    case RepairOutcome::repairFailed:
    case RepairOutcome::streamOnFile:
        ++counts.failed;
        return;
    }
}

// How far a folder has been taken.
enum class Seen : unsigned char {
    no,
    contentFile, // its Content.vrax has been run on
    tree,        // and every folder below it walked
};

// The folders met so far, by identity, so that each is repaired and walked
// once however many names lead to it. A table with open addressing: the one
// thing the run keeps that grows with the number of folders.
class SeenFolders {
public:
    SeenFolders() = default;
    SeenFolders(const SeenFolders&) = delete;
    SeenFolders& operator=(const SeenFolders&) = delete;
    ~SeenFolders() { free(slots_); }

    Seen find(const FileIdentity& identity) const {
        if (capacity_ == 0) {
            return Seen::no;
        }
        return slots_[slotOf(slots_, capacity_, identity)].seen;
    }

    // False when no memory could be had for it.
    bool record(const FileIdentity& identity, Seen seen) {
        if ((used_ + 1) * 2 > capacity_ && !grow()) {
            return false;
        }
        Slot& slot = slots_[slotOf(slots_, capacity_, identity)];
        if (slot.seen == Seen::no) {
            ++used_;
            slot.identity = identity;
        }
        slot.seen = seen;
        return true;
    }

private:
    struct Slot {
        FileIdentity identity;
        Seen seen; // Seen::no: an empty slot
    };

    // The slot that holds `identity`, or the empty one where it would go:
    // the identity's numbers mixed by odd multipliers (SplitMix64's), so
    // that inodes close to each other spread over the table.
    static size_t slotOf(const Slot* slots, size_t capacity, const FileIdentity& identity) {
        constexpr uint64_t mixers[] = {0x9E3779B97F4A7C15ULL, 0xBF58476D1CE4E5B9ULL,
                                       0x94D049BB133111EBULL};
        constexpr unsigned fold = 31;
        uint64_t hash = identity.volume * mixers[0];
        hash = (hash ^ identity.high) * mixers[1];
        hash = (hash ^ identity.low) * mixers[2];
        size_t index = static_cast<size_t>(hash ^ (hash >> fold)) & (capacity - 1);
        while (slots[index].seen != Seen::no && !(slots[index].identity == identity)) {
            index = (index + 1) & (capacity - 1);
        }
        return index;
    }

    bool grow() {
        constexpr size_t firstCapacity = 1024;
        const size_t capacity = capacity_ == 0 ? firstCapacity : capacity_ * 2;
        auto* const slots = static_cast<Slot*>(calloc(capacity, sizeof(Slot)));
        if (slots == nullptr || capacity < capacity_) {
            free(slots);
            return false;
        }
        for (size_t i = 0; i < capacity_; ++i) {
            if (slots_[i].seen != Seen::no) {
                slots[slotOf(slots, capacity, slots_[i].identity)] = slots_[i];
            }
        }
        free(slots_);
        slots_ = slots;
        capacity_ = capacity;
        return true;
    }

    Slot* slots_ = nullptr;
    size_t capacity_ = 0;
    size_t used_ = 0;
};

// Names in the order of their code units as unsigned numbers, as strcmp and
// wcscmp order them.
int compareNames(const void* left, const void* right) {
    const NativeChar* a = *static_cast<const NativeChar* const*>(left);
    const NativeChar* b = *static_cast<const NativeChar* const*>(right);
    while (*a != NativeChar{} && *a == *b) {
        ++a;
        ++b;
    }
    constexpr unsigned long unitMask = (1UL << (8U * sizeof(NativeChar))) - 1U;
    const unsigned long x = static_cast<unsigned long>(*a) & unitMask;
    const unsigned long y = static_cast<unsigned long>(*b) & unitMask;
    return x < y ? -1 : x > y ? 1 : 0;
}

// The walk of the trees: depth first, each folder's own Content.vrax before
// its subfolders, these in the order of their names. The folders on the way
// down are held open, and what is kept of each (its unwalked subfolders'
// names) is on stacks that shrink as the walk comes back up, so that memory
// grows with the depth of the tree and the folders seen, not with its size.
class Walk {
public:
    explicit Walk(Counts& counts) : counts_(counts) {}
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    ~Walk() {
        while (levels_.size() > 0) {
            leave();
        }
    }

    // Walks `folder`, whose full path is `path`: its Content.vrax, and with
    // `wholeTree` every folder below it.
    void walk(Folder folder, const Buffer<NativeChar>& path, bool wholeTree) {
        path_.truncate(0);
        if (!path_.append(path.data(), path.size())) {
            failed(path.data(), "Cannot walk the folder", outOfMemory);
            return;
        }
        enter(static_cast<Folder&&>(folder), wholeTree);
        while (!stopped_ && levels_.size() > 0) {
            next();
        }
    }

    // A standard stream turned out to write into a Content.vrax: nothing more
    // may be written.
    bool stopped() const { return stopped_; }

    void failed(const NativeChar* name, const char* failure, const char* reason) {
        static_cast<void>(writeLine(StandardStream::error, name, failure, reason));
        ++counts_.failed;
    }

private:
    // A folder on the way down.
    struct Level {
        FolderHandle folder; // owned by the walk: closed by leave()
        size_t foldersStart; // its subfolders, in folders_
        size_t nextFolder;
        size_t namesStart; // their names, in names_
        size_t pathLength;
    };

    // Takes the next subfolder of the deepest folder, or comes back up.
    void next() {
        Level& level = levels_.data()[levels_.size() - 1];
        if (level.nextFolder == folders_.size()) {
            leave();
            return;
        }
        const NativeChar* const name = names_.data() + folders_.data()[level.nextFolder++];
        path_.truncate(level.pathLength);
        const bool separated = path_.size() > 0 && path_.data()[path_.size() - 1] == pathSeparator;
        if ((!separated && !path_.append(pathSeparator)) || !path_.append(name, length(name))) {
            failed(path_.data(), "Cannot walk the folder", outOfMemory);
            return;
        }
        Folder subfolder;
        const char* failure = nullptr;
        switch (openSubfolder(level.folder, name, path_.data(), subfolder, failure)) {
        case SubfolderOpen::opened:
            enter(static_cast<Folder&&>(subfolder), true);
            return;
        case SubfolderOpen::passedOver:
            ++counts_.passedOver;
            return;
        case SubfolderOpen::failed:
            failed(path_.data(), "Cannot open the folder", failure);
            return;
        }
    }

    static size_t length(const NativeChar* name) {
        size_t count = 0;
        while (name[count] != NativeChar{}) {
            ++count;
        }
        return count;
    }

    // Runs on the folder's Content.vrax and, for a tree, lists its
    // subfolders to walk, unless the folder was met before by another name.
    void enter(Folder folder, bool wholeTree) {
        // A folder whose identity cannot be told counts as not seen yet.
        FileIdentity identity{};
        const bool identified = identifyFolder(folder.get(), identity);
        const Seen seen = identified ? seen_.find(identity) : Seen::no;
        if (seen == Seen::tree || (seen == Seen::contentFile && !wholeTree)) {
            return;
        }
        if (identified && !seen_.record(identity, wholeTree ? Seen::tree : Seen::contentFile)) {
            failed(path_.data(), "Cannot walk the folder", outOfMemory);
            return;
        }
        const size_t foldersStart = folders_.size();
        const size_t namesStart = names_.size();
        Listing listing;
        if (const char* failure = listFolder(folder.get(), path_.data(), names_, folders_, listing);
            failure != nullptr) {
            folders_.truncate(foldersStart);
            names_.truncate(namesStart);
            failed(path_.data(), "Cannot list the folder", failure);
            return;
        }
        if (seen == Seen::no && listing.holdsContentFile) {
            repair(folder.get());
        }
        if (stopped_ || !wholeTree || !sort(foldersStart)) {
            folders_.truncate(foldersStart);
            names_.truncate(namesStart);
            return;
        }
        counts_.passedOver += listing.passedOver;
        const Level level{folder.get(), foldersStart, foldersStart, namesStart, path_.size()};
        // Room for the path of any of its subfolders, so that a subfolder
        // that cannot be walked can still be named.
        const bool roomForSubfolders =
            folders_.size() == foldersStart || path_.reserve(1 + longestName);
        if (!roomForSubfolders || !levels_.append(level)) {
            folders_.truncate(foldersStart);
            names_.truncate(namesStart);
            failed(path_.data(), "Cannot walk the folder", outOfMemory);
            return;
        }
        folder.release(); // leave() closes it now
    }

    // The run names the folder before its line, and its failures carry its
    // name.
    void repair(FolderHandle folder) {
        const ContentFile file = contentFileIn(folder, path_.data(), contentPath_);
        const RepairOutcome outcome = repairContentFile(file, path_.data());
        tally(counts_, outcome);
        stopped_ = outcome == RepairOutcome::streamOnFile;
    }

    // Sorts the subfolders listed from `start` on by name; false when no
    // memory could be had for it.
    bool sort(size_t start) {
        const size_t count = folders_.size() - start;
        sorting_.truncate(0);
        for (size_t i = start; i < folders_.size(); ++i) {
            if (!sorting_.append(names_.data() + folders_.data()[i])) {
                failed(path_.data(), "Cannot walk the folder", outOfMemory);
                return false;
            }
        }
        if (count > 1) {
            qsort(sorting_.data(), count, sizeof(const NativeChar*), compareNames);
        }
        for (size_t i = 0; i < count; ++i) {
            folders_.data()[start + i] = static_cast<size_t>(sorting_.data()[i] - names_.data());
        }
        return true;
    }

    void leave() {
        const Level level = levels_.data()[levels_.size() - 1];
        const Folder closing(level.folder);
        folders_.truncate(level.foldersStart);
        names_.truncate(level.namesStart);
        levels_.truncate(levels_.size() - 1);
    }

    Counts& counts_;
    SeenFolders seen_;
    Buffer<Level> levels_;
    Buffer<size_t> folders_;
    Buffer<NativeChar> names_;
    Buffer<NativeChar> path_;
    Buffer<NativeChar> contentPath_;
    Buffer<const NativeChar*> sorting_;
    bool stopped_ = false;
};

// The last line: every outcome counted. It is composed in place, so that it
// needs no memory that could be refused.
void writeSummary(const Counts& counts) {
    const struct {
        const char* label;
        size_t count;
    } outcomes[] = {{"Repaired: ", counts.repaired},
                    {", already at version 3: ", counts.alreadyRepaired},
                    {", not a valid input: ", counts.notValid},
                    {", failed: ", counts.failed},
                    {", passed over: ", counts.passedOver}};
    constexpr size_t longestLabel = sizeof ", already at version 3: " - 1;
    constexpr size_t longestCount = 3 * sizeof(size_t); // fewer than 3 digits a byte
    char summary[sizeof outcomes / sizeof outcomes[0] * (longestLabel + longestCount) + 1];
    char* end = summary;
    for (const auto& outcome : outcomes) {
        const size_t labelLength = strlen(outcome.label);
        memcpy(end, outcome.label, labelLength);
        end += labelLength;
        constexpr size_t decimal = 10;
        char digits[longestCount];
        size_t first = sizeof digits;
        size_t count = outcome.count;
        do {
            digits[--first] = static_cast<char>('0' + count % decimal);
            count /= decimal;
        } while (count > 0);
        memcpy(end, digits + first, sizeof digits - first);
        end += sizeof digits - first;
    }
    *end = '\0';
    static_cast<void>(writeLine(StandardStream::output, nullptr, summary));
}

bool isEndOfOptions(const NativeChar* argument) {
    return argument[0] == NativeChar('-') && argument[1] == NativeChar('-') &&
           argument[2] == NativeChar{};
}

// What the options ask for, read before anything is opened, so that a
// mistyped one never starts a walk.
Request readOptions(int argc, NativeChar** argv) {
    Request request = Request::run;
    for (int i = 1; i < argc && !isEndOfOptions(argv[i]); ++i) {
        const Request option = optionIn(argv[i]);
        if (option == Request::unknownOption) {
            const char* detail = nullptr;
            // The line goes only where it cannot damage a file.
            if (streamHazard(StandardStream::error, detail) == StreamHazard::none) {
                static_cast<void>(writeLine(StandardStream::error, argv[i],
                                            "unknown option; content-repair-all --help lists "
                                            "them"));
            }
            return Request::unknownOption;
        }
        if (option == Request::help || (option == Request::version && request == Request::run)) {
            request = option;
        }
    }
    return request;
}

// Walks each name the command line gives, in turn; false when it gave none.
bool walkNames(int argc, NativeChar** argv, Walk& walk) {
    bool named = false;
    bool optionsEnded = false;
    Buffer<NativeChar> path;
    for (int i = 1; i < argc && !walk.stopped(); ++i) {
        if (!optionsEnded && isEndOfOptions(argv[i])) {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && optionIn(argv[i]) != Request::run) {
            continue;
        }
        named = true;
        if (argv[i][0] == NativeChar{}) {
            walk.failed(nullptr, "Cannot walk an empty name", nullptr);
            continue;
        }
        Folder folder;
        const char* failure = nullptr;
        switch (openNamedFolder(argv[i], folder, path, failure)) {
        case NamedKind::tree:
            walk.walk(static_cast<Folder&&>(folder), path, true);
            break;
        case NamedKind::folderOfContentFile:
            walk.walk(static_cast<Folder&&>(folder), path, false);
            break;
        case NamedKind::failed:
            walk.failed(argv[i], failure, nullptr);
            break;
        }
    }
    return named;
}

// Walks what the command line names, or the start folder; the exit status.
int repairAll(int argc, NativeChar** argv) {
    const Request request = readOptions(argc, argv);
    if (request == Request::unknownOption) {
        return 2;
    }
    if (request == Request::help) {
        return answer("Cannot write the help", usage);
    }
    if (request == Request::version) {
        return answer("Cannot write the version",
                      "content-repair-all " CONTENT_REPAIR_VERSION "\n");
    }
    if (const char* failure = guardProcess(); failure != nullptr) {
        reportUnguarded(failure);
        return EXIT_FAILURE;
    }
    if (!streamsAreSafe()) {
        return EXIT_FAILURE;
    }

    Counts counts;
    Walk walk(counts);
    if (!walkNames(argc, argv, walk)) {
        Folder folder;
        Buffer<NativeChar> path;
        const char* failure = nullptr;
        if (!openStartFolder(folder, path, failure)) {
            static_cast<void>(writeLine(StandardStream::error, nullptr, "Nothing done", failure));
            return EXIT_FAILURE;
        }
        walk.walk(static_cast<Folder&&>(folder), path, true);
    }
    if (walk.stopped()) {
        return EXIT_FAILURE;
    }
    writeSummary(counts);
    return counts.failed == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

} // namespace

#ifdef _WIN32
// The wide command line: the names as Windows stores them, whatever the
// code page.
int wmain(int argc, wchar_t** argv)
#else
int main(int argc, char** argv)
#endif
{
    int status = EXIT_FAILURE;
    if (const char* failure = guardOutput(); failure != nullptr) {
        reportUnguarded(failure);
    } else {
        status = repairAll(argc, argv);
    }
    // Started from Explorer, its window would close before its lines could
    // be read; at a prompt, in a script or with output redirected, nobody
    // waits for it to be closed.
    if (ownsConsole()) {
        pauseForKey();
    }
    return status;
}
