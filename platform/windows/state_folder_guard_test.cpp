// The state folder's guard: its decisions over a model of the folder (Wine stores ACLs but does
// not enforce them), and the real calls on a folder of our own.
#include "state_folder_guard.h"

#include <gtest/gtest.h>

#include <map>

#include "win.h"

#include <sddl.h>

#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/text.h"

namespace tarvo::platform {
namespace {

// A folder as the guard sees it, and a record of what the guard did to it.
class FolderModel final : public FolderSecurity {
  public:
    // These fields set the answers the model gives, and calls records the order in which the guard
    // made its calls.
    uint32_t openError = 0;
    bool directory = true;
    bool reparsePoint = false;
    uint32_t takeError = 0;
    std::map<std::string, FolderEntry> entries;
    // A name listed here fails every move with that error, whatever the target name.
    std::map<std::string, uint32_t> moveErrors;  // by name
    std::vector<std::string> calls;

    void add(FolderEntry entry) { entries[entry.name] = std::move(entry); }

    uint32_t openFolder(bool& isDirectory, bool& isReparsePoint) override {
        calls.push_back("open");
        isDirectory = directory;
        isReparsePoint = reparsePoint;
        return openError;
    }
    uint32_t takeFolder() override {
        calls.push_back("take");
        return takeError;
    }
    // Entries come back in the map's order, sorted by name, so setAside in these tests is
    // alphabetical.
    uint32_t listEntries(std::vector<FolderEntry>& out) override {
        calls.push_back("list");
        out.clear();
        for (const auto& [name, entry] : entries) {
            out.push_back(entry);
        }
        return 0;
    }
    // A taken target gives ERROR_ALREADY_EXISTS as the real rename would, which makes the guard
    // try its next name.
    uint32_t moveAside(const std::string& name, const std::string& to) override {
        calls.push_back("move " + name + " " + to);
        if (auto it = moveErrors.find(name); it != moveErrors.end()) {
            return it->second;
        }
        if (entries.count(to) != 0) {
            return ERROR_ALREADY_EXISTS;
        }
        FolderEntry moved = entries.at(name);
        moved.name = to;
        entries.erase(name);
        entries[to] = moved;
        return 0;
    }
};

// Builds a plain file: neither a directory nor a reparse point.
FolderEntry file(const std::string& name, FileOwner owner, bool othersMayWrite = false) {
    FolderEntry entry;
    entry.name = name;
    entry.owner = owner;
    entry.othersMayWrite = othersMayWrite;
    return entry;
}

TEST(StateFolderGuard, AFolderThatIsNotARealFolderIsRefusedBeforeAnythingIsChanged) {
    struct Case {
        const char* what;
        bool directory;
        bool reparsePoint;
        uint32_t openError;
        uint32_t result;
    };
    for (const Case& c :
         {Case{"a junction", true, true, 0, kErrorAccessDenied},
          Case{"a link to a file", false, true, 0, kErrorAccessDenied},
          Case{"a file", false, false, 0, kErrorAccessDenied},
          // Held open by someone who could rename it.
          Case{"held for deleting", true, false, kErrorSharingViolation, kErrorSharingViolation}}) {
        // Each case records only "open", so nothing is taken or listed, and the untrusted
        // changes.journal leaves setAside empty.
        SCOPED_TRACE(c.what);
        FolderModel folder;
        folder.directory = c.directory;
        folder.reparsePoint = c.reparsePoint;
        folder.openError = c.openError;
        folder.add(file("changes.journal", FileOwner::other));
        std::vector<SetAsideFile> setAside;
        EXPECT_EQ(guardStateFolder(folder, setAside), c.result);
        EXPECT_EQ(folder.calls, std::vector<std::string>{"open"});
        EXPECT_TRUE(setAside.empty());
    }
}

// A user made the folder before the service first ran and put files in it.
TEST(StateFolderGuard, TakesTheFolderAndSetsAsideWhatItsOwnAccountsDidNotWrite) {
    FolderModel folder;
    folder.add(file("lock", FileOwner::system));
    folder.add(file("old.journal", FileOwner::administrators));
    folder.add(file("console.journal", FileOwner::self));
    folder.add(file("changes.journal", FileOwner::other));
    // Moved aside by an earlier start: never read, nor moved again.
    folder.add(file("changes.journal.untrusted", FileOwner::other));
    folder.add(file("open.journal", FileOwner::administrators, true));
    FolderEntry junction = file("changes.journal.tmp", FileOwner::system);
    junction.reparsePoint = true;
    folder.add(junction);
    FolderEntry sub = file("sub", FileOwner::administrators);
    sub.directory = true;
    folder.add(sub);

    std::vector<SetAsideFile> setAside;
    // The entries lock, old.journal and console.journal pass distrust and stay in place.
    // changes.journal's first name, changes.journal.untrusted, already exists, so the model
    // answers ERROR_ALREADY_EXISTS and the second attempt gives changes.journal.untrusted-1.
    // changes.journal.tmp is owned by SYSTEM but is still moved because it is a reparse point.
    ASSERT_EQ(guardStateFolder(folder, setAside), 0u);
    // Only the first three calls are compared, because the moves that follow depend on the
    // entries.
    ASSERT_GE(folder.calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(folder.calls.begin(), folder.calls.begin() + 3),
              (std::vector<std::string>{"open", "take", "list"}));
    std::vector<std::string> seen;
    for (const auto& f : setAside) {
        seen.push_back(f.name + " (" + f.reason + ") -> " + f.movedTo);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "changes.journal (owner not SYSTEM or Administrators) -> "
                        "changes.journal.untrusted-1",
                        "changes.journal.tmp (a reparse point) -> changes.journal.tmp.untrusted",
                        "open.journal (others may write it) -> open.journal.untrusted",
                        "sub (not a plain file) -> sub.untrusted"}));
    std::vector<std::string> left;
    for (const auto& [name, entry] : folder.entries) {
        left.push_back(name);
    }
    // The earlier changes.journal.untrusted is still there under its own name.
    EXPECT_EQ(left, (std::vector<std::string>{
                        "changes.journal.tmp.untrusted", "changes.journal.untrusted",
                        "changes.journal.untrusted-1", "console.journal", "lock", "old.journal",
                        "open.journal.untrusted", "sub.untrusted"}));
}

TEST(StateFolderGuard, AFileThatCannotBeSetAsideOrAFolderNotTakenLeavesTheFolderUnused) {
    FolderModel folder;
    folder.add(file("changes.journal", FileOwner::other));
    folder.add(file("x", FileOwner::other));
    // A sharing violation is not a taken name, so changes.journal gets a single attempt. x is
    // still moved, and the result becomes kErrorAccessDenied.
    folder.moveErrors["changes.journal"] = ERROR_SHARING_VIOLATION;
    std::vector<SetAsideFile> setAside;
    EXPECT_EQ(guardStateFolder(folder, setAside), kErrorAccessDenied);
    ASSERT_EQ(setAside.size(), 2u);
    EXPECT_EQ(setAside[0].movedTo, "");
    EXPECT_EQ(setAside[0].error, static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(setAside[1].movedTo, "x.untrusted");

    FolderModel refused;
    refused.takeError = ERROR_ACCESS_DENIED;
    refused.add(file("changes.journal", FileOwner::other));
    // setAside is reused here; the guard clears it first. The failed take returns its own error,
    // and nothing is listed.
    EXPECT_EQ(guardStateFolder(refused, setAside), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(refused.calls, (std::vector<std::string>{"open", "take"}));
}

// Converts the SDDL text to a descriptor and applies only the parts named by `what`. The
// descriptor is freed whether or not applying it succeeds.
bool setSecurity(const std::string& path, const wchar_t* sddl, SECURITY_INFORMATION what) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        return false;
    }
    const bool done = SetFileSecurityW(win::wide(utf8ToUtf16(path)).c_str(), what, descriptor) != 0;
    LocalFree(descriptor);
    return done;
}

// The real calls, on a folder of this test's (Wine keeps ACLs, though it does not enforce them):
// what the service writes there stays usable from one start to the next, and what another account
// left there is set aside.
TEST(StateFolderGuard, TheServicesOwnFilesStayFromOneStartToTheNext) {
    wchar_t temp[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    // The process id keeps parallel runs apart. The extra \state level gives a parent folder that
    // the test removes at the end.
    const std::string folder = utf16ToUtf8(win::narrow16(temp)) + "tarvo-state-" +
                               std::to_string(GetCurrentProcessId()) + "\\state";
    StateFiles& files = nativeStateFiles();
    std::vector<SetAsideFile> setAside;
    // A newly made folder has nothing to set aside.
    ASSERT_EQ(files.prepareFolder(folder, setAside), 0u);
    EXPECT_TRUE(setAside.empty());
    const std::string journal = stateFilePath(folder, "changes.journal");
    ASSERT_EQ(files.replaceFile(journal, "journal text\n"), 0u);
    std::unique_ptr<FolderLock> lock;
    // Locking leaves a "lock" file, deleted at the end, which the second prepareFolder must keep
    // as the service's own.
    ASSERT_EQ(files.lockFolder(folder, lock), 0u);
    lock.reset();
    const std::wstring sub = win::wide(utf8ToUtf16(stateFilePath(folder, "sub")));
    ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
    // A file as a user would leave it, open to everyone's writes. (Wine reports every file as
    // its own account's, whatever owner was set, so a foreign owner is tested on the model.)
    const std::string open = stateFilePath(folder, "open.journal");
    ASSERT_EQ(files.replaceFile(open, "open\n"), 0u);
    ASSERT_TRUE(setSecurity(open, L"D:(A;;FA;;;WD)", DACL_SECURITY_INFORMATION));

    // The journal and the lock are kept; only the file open to everyone's writes and the subfolder
    // are moved.
    ASSERT_EQ(files.prepareFolder(folder, setAside), 0u);
    std::vector<std::string> seen;
    for (const auto& f : setAside) {
        seen.push_back(f.name + " (" + f.reason + ") -> " + f.movedTo);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "open.journal (others may write it) -> open.journal.untrusted",
                        "sub (not a plain file) -> sub.untrusted"}));
    std::string text;
    // The journal is still at its original path with its text unchanged.
    EXPECT_EQ(files.readFile(journal, text), 0u);
    EXPECT_EQ(text, "journal text\n");

    // Files go first, then the folder, then its parent, because RemoveDirectoryW needs an empty
    // folder.
    RemoveDirectoryW(win::wide(utf8ToUtf16(stateFilePath(folder, "sub.untrusted"))).c_str());
    DeleteFileW(win::wide(utf8ToUtf16(stateFilePath(folder, "open.journal.untrusted"))).c_str());
    DeleteFileW(win::wide(utf8ToUtf16(journal)).c_str());
    DeleteFileW(win::wide(utf8ToUtf16(stateFilePath(folder, "lock"))).c_str());
    RemoveDirectoryW(win::wide(utf8ToUtf16(folder)).c_str());
    const std::string parent = folder.substr(0, folder.rfind('\\'));
    RemoveDirectoryW(win::wide(utf8ToUtf16(parent)).c_str());
}

}  // namespace
}  // namespace tarvo::platform
