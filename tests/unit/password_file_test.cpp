/*
 * Checks how a password file's bytes become a list of passwords, and which files are refused
 * before their contents count. The line reader is tested by itself on bytes in memory: it is fed
 * in pieces of whatever size, then finished, and only then asked for its passwords. The file
 * reader is tested through a fixture that writes real files with exact modes into a scratch
 * directory. In both halves a refusal must leave the password list empty, so a caller never works
 * with part of a bad file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/password_file.h"
#include "tests/unit/scratch_dir.h"

using namespace zqvault;

namespace {

std::vector<std::string> as_strings(const password_list &l) {
    std::vector<std::string> out;
    for (size_t i = 0; i < l.size(); i++) out.emplace_back(l[i]);
    return out;
}

using strings = std::vector<std::string>;

struct format_case {
    std::string input;
    strings passwords;
};

// The same passwords whether the bytes come at once or one at a time (the
// tool reads pipes in pieces).
TEST(PasswordLines, ReadsTheFormatInAnyPieces) {
    // Rules these inputs pin down: a line ends at \n, a zero byte cuts off the rest of its line,
    // then one \r at the end is dropped, and a line left empty is skipped. So "crlf\r\0tail" is
    // cut to "crlf\r" and gives "crlf", while "a\r\r\n" keeps one \r. Inputs with a zero byte
    // carry their length, since a string built from a bare literal would stop at that byte.
    const std::vector<format_case> cases = {
        {"one\ntwo\n", {"one", "two"}},
        {"one\r\ntwo", {"one", "two"}},
        {"\n\r\n\nfirst\n\n", {"first"}},
        {std::string("cut\0here\nnext\n", 14), {"cut", "next"}},
        {std::string("\0only junk\nreal\n", 16), {"real"}},
        {std::string("crlf\r\0tail\n", 11), {"crlf"}},
        {"a\r\r\n", {"a\r"}},
        {"in\rside\n", {"in\rside"}},
        {" spaced \t# kept\n", {" spaced \t# kept"}},
        {"", {}},
        {"\r", {}},
    };
    for (const format_case &c : cases) {
        password_lines whole;
        ASSERT_EQ(whole.feed(reinterpret_cast<const uint8_t *>(c.input.data()), c.input.size()),
                  password_lines::status::ok);
        ASSERT_EQ(whole.finish(), password_lines::status::ok);
        EXPECT_EQ(as_strings(whole.passwords()), c.passwords) << "input of " << c.input.size() << " bytes";
        password_lines bytewise;
        for (char ch : c.input) bytewise.feed(reinterpret_cast<const uint8_t *>(&ch), 1);
        // A last line without \n is only complete here, as "two" in the second case.
        bytewise.finish();
        EXPECT_EQ(as_strings(bytewise.passwords()), c.passwords);
    }
}

// The limit counts the password, not its line ending: the longest one followed by \r\n still fits.
// With \r\r\n one \r belongs to the password, which makes it a byte too long. Results of feed are
// ignored on purpose, because finish must still report a line that was too long earlier in the
// input.
TEST(PasswordLines, LongestPasswordFitsOneMoreByteDoesNot) {
    const std::string longest(max_password_length, 'x');
    for (const std::string &ok : {longest + "\n", longest + "\r\n", longest}) {
        password_lines l;
        l.feed(reinterpret_cast<const uint8_t *>(ok.data()), ok.size());
        ASSERT_EQ(l.finish(), password_lines::status::ok);
        ASSERT_EQ(l.passwords().size(), 1u);
        EXPECT_EQ(std::string(l.passwords()[0]), longest);
    }
    for (const std::string &bad : {"ok\n" + longest + "y\n", "ok\n" + longest + "yz", longest + "\r\r\n"}) {
        password_lines l;
        l.feed(reinterpret_cast<const uint8_t *>(bad.data()), bad.size());
        EXPECT_EQ(l.finish(), password_lines::status::line_too_long);
        EXPECT_TRUE(l.passwords().empty()) << "nothing is kept of a file that is refused";
    }
}

class PasswordFile : public ::testing::Test {
protected:
    // Must stay above dir, which is initialised from it; members are built in the order they are
    // declared.
    zqtest::scratch_dir scratch{"zq-pwfile-test"};
    const std::string dir = scratch.path();
    // The mode is set by chmod and not by open, because the umask would strip bits from a creation
    // mode: under 022, 0620 would become 0600 and the writable-by-others cases would test nothing.
    std::string write(const std::string &name, const std::string &bytes, mode_t mode = 0600) {
        const std::string p = dir + "/" + name;
        const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        chmod(p.c_str(), mode);
        return p;
    }
    password_file_error read(const std::string &p, strings *got = nullptr) {
        password_list l;
        const password_file_result r = read_password_file(p.c_str(), l);
        if (got) *got = as_strings(l);
        if (r.error != password_file_error::none) {
            EXPECT_TRUE(l.empty());
        }
        return r.error;
    }
};

TEST_F(PasswordFile, ReadsAGoodFileAlsoThroughALink) {
    const std::string p = write("pw", "new\r\nold\n", 0400);
    strings got;
    EXPECT_EQ(read(p, &got), password_file_error::none);
    EXPECT_EQ(got, (strings{"new", "old"}));
    // Mounted secrets are links: what counts is the file that was opened.
    ASSERT_EQ(symlink(p.c_str(), (dir + "/link").c_str()), 0);
    EXPECT_EQ(read(dir + "/link", &got), password_file_error::none);
    EXPECT_EQ(got, (strings{"new", "old"}));
    // Readable by others is the owner's choice (a mounted secret may be 0444).
    EXPECT_EQ(read(write("shared", "pw\n", 0444)), password_file_error::none);
}

TEST_F(PasswordFile, RefusesWhatIsNotAPrivateRegularFile) {
    EXPECT_EQ(read(write("g", "pw\n", 0620)), password_file_error::writable_by_others);
    EXPECT_EQ(read(write("o", "pw\n", 0602)), password_file_error::writable_by_others);
    EXPECT_EQ(read(dir), password_file_error::not_regular);
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Nobody has the write end open, so a blocking open for reading would hang the test here.
    EXPECT_EQ(read(fifo), password_file_error::not_regular) << "and the open does not wait for a writer";
    EXPECT_EQ(read(dir + "/missing"), password_file_error::cannot_open);
    EXPECT_EQ(read(write("empty", "\n\r\n\n")), password_file_error::no_passwords);
    // Nothing but line ends, so no line is too long; the size decides before the lack of passwords
    // does.
    EXPECT_EQ(read(write("big", std::string(max_password_file_size + 1, '\n'))), password_file_error::too_large);
    EXPECT_EQ(read(write("long", std::string(max_password_length + 1, 'x'))), password_file_error::line_too_long);
    // A link to a group-writable file is judged by that file.
    const std::string g = dir + "/g";
    // Points at the 0620 file written at the top of this test.
    ASSERT_EQ(symlink(g.c_str(), (dir + "/glink").c_str()), 0);
    EXPECT_EQ(read(dir + "/glink"), password_file_error::writable_by_others);
}

TEST_F(PasswordFile, OwnerMustBeRootOrTheReader) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    const std::string p = write("theirs", "pw\n", 0400);
    ASSERT_EQ(chown(p.c_str(), 54321, 54321), 0);
    password_list l;
    const password_file_result r = read_password_file(p.c_str(), l);
    EXPECT_EQ(r.error, password_file_error::foreign_owner);
    // The text names the uid that was found, so it is built from the whole result and not from the
    // error alone.
    EXPECT_EQ(password_file_error_text(r), "owned by uid 54321, neither root nor the reading user (uid 0)");
    // Read by that user itself, it is its own file.
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    // Only the effective uid changes; the real one stays root, which is what lets the next seteuid
    // go back. The outcome is kept in a variable and checked once root is restored, so the scratch
    // directory is also cleaned up as root.
    ASSERT_EQ(seteuid(54321), 0);
    const password_file_error own = read(p);
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(own, password_file_error::none);
}

}  // namespace
