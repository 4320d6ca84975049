// The state folder on a real file system: files others wrote before the service took the folder
// are set aside, never read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tarvo/platform/error_codes.h"
#include "tarvo/platform/state_files.h"

namespace tarvo::platform {
namespace {

// An owner other than root, used for planted files and for the refused folder; the expected reason
// text "owner 65534" is built from this number.
constexpr uid_t kNobody = 65534;

// Each test gets a fresh mkdtemp directory as root, with the state folder path one level below it.
// The folder is not created here, so each test decides whether it is a directory, a link or owned
// by someone else.
class StateFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvo-state-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        folder = root + "/state";
    }
    // Removes the whole tree under root, including set-aside files and links, so no test leaves
    // anything behind in /tmp.
    void TearDown() override { std::filesystem::remove_all(root); }

    // Writes the file, then sets its mode and owner. Giving a file to another uid needs root,
    // which is why the first test skips without it. The ofstream temporary is closed before chmod
    // runs.
    void write(const std::string& name, const std::string& text, mode_t mode, uid_t owner) {
        const std::string path = folder + "/" + name;
        std::ofstream(path) << text;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    }

    std::string root;
    std::string folder;
};

TEST_F(StateFolder, FilesTheServiceDidNotWriteAreSetAsideAndItsOwnStay) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files another owner";
    }
    // A folder anyone could write, as it was found.
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, so chmod makes the folder really 0777 before
    // prepareFolder is expected to narrow it to 0700.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    write("changes.journal", "planted\n", 0600, kNobody);
    write("lock", "", 0600, 0);
    // Owned by root, with a mode no one else can write, so it is expected to stay in place and
    // stay readable.
    write("old.journal", "ours\n", 0644, 0);
    write("open.journal", "anyone's\n", 0666, 0);
    // This name is already taken by an earlier set-aside, so the planted changes.journal has to
    // move to changes.journal.untrusted-1 instead.
    write("changes.journal.untrusted", "set aside before\n", 0600, kNobody);
    ASSERT_EQ(::symlink("/etc/shadow", (folder + "/changes.journal.tmp").c_str()), 0);
    // The hard link gives lock and second a link count of two, so both are set aside, each under
    // its own name.
    ASSERT_EQ(::link((folder + "/lock").c_str(), (folder + "/second").c_str()), 0);
    ASSERT_EQ(::mkdir((folder + "/sub").c_str(), 0700), 0);

    std::vector<SetAsideFile> setAside;
    ASSERT_EQ(nativeStateFiles().prepareFolder(folder, setAside), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::vector<std::string> seen;
    // Entries are flattened to "name (reason) -> movedTo" and sorted, so the comparison does not
    // depend on the order in which prepareFolder walks the folder.
    for (const auto& f : setAside) {
        seen.push_back(f.name + " (" + f.reason + ") -> " + f.movedTo);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "changes.journal (owner 65534) -> changes.journal.untrusted-1",
                        "changes.journal.tmp (a link) -> changes.journal.tmp.untrusted",
                        "lock (2 names) -> lock.untrusted",
                        "open.journal (mode 0666) -> open.journal.untrusted",
                        "second (2 names) -> second.untrusted",
                        "sub (not a plain file) -> sub.untrusted"}));
    std::string text;
    // The original name is gone after the move, so reading it reports kErrorFileNotFound rather
    // than the planted text.
    EXPECT_EQ(nativeStateFiles().readFile(folder + "/changes.journal", text), kErrorFileNotFound);
    EXPECT_EQ(nativeStateFiles().readFile(folder + "/old.journal", text), 0u);
    EXPECT_EQ(text, "ours\n");
    EXPECT_EQ(nativeStateFiles().readFile(folder + "/changes.journal.untrusted-1", text), 0u);
    EXPECT_EQ(text, "planted\n");

    // A second start finds nothing more to set aside.
    ASSERT_EQ(nativeStateFiles().prepareFolder(folder, setAside), 0u);
    EXPECT_TRUE(setAside.empty());
}

// The link case runs as any user. The foreign-owner case needs root to hand the folder to kNobody.
TEST_F(StateFolder, AFolderThatIsALinkOrAnothersIsRefused) {
    ASSERT_EQ(::mkdir((root + "/elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), folder.c_str()), 0);
    std::vector<SetAsideFile> setAside;
    EXPECT_EQ(nativeStateFiles().prepareFolder(folder, setAside), kErrorAccessDenied);
    if (::geteuid() == 0) {
        // The link is replaced by a real 0700 directory that only its owner differs on.
        ASSERT_EQ(::unlink(folder.c_str()), 0);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
        EXPECT_EQ(nativeStateFiles().prepareFolder(folder, setAside), kErrorAccessDenied);
    }
}

}  // namespace
}  // namespace tarvo::platform
