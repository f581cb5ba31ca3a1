/*
 * Plays both ends of the socket over which a process is handed its passwords. A thread acts as the
 * tool: it receives one request, sends one prepared answer or none, and closes its end, while the
 * main thread calls take_handed_passwords with the other descriptor's number as text. The tests
 * then look at the result, the passwords, the request that went over and whether the descriptor
 * was closed. Descriptors that are not such a socket must be refused and stay open.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "files/password_handover.h"
#include "reason_texts.h"

using namespace zqvault;

namespace {

// F_GETFD changes nothing and fails for a number that names no open descriptor.
bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

std::vector<std::string> as_strings(const password_list &l) {
    std::vector<std::string> out;
    for (size_t i = 0; i < l.size(); i++) out.emplace_back(l[i]);
    return out;
}

// What zqvault run's end of the pair does: one request, one answer (`reply`),
// taken by a process on the other end through take_handed_passwords.
struct exchange {
    handover_error result;
    std::vector<std::string> passwords;
    // Whether the receiving end was still open after the call, accepted answer or not.
    bool left_open;
    std::string request;
};
// SOCK_SEQPACKET keeps message borders, so one recv takes the whole request and one send is the
// whole answer. With answer false the tool's end closes after the request, and the receiver finds
// the peer gone instead of waiting.
exchange across_a_pair(const std::string &reply, bool answer = true) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    std::string request;
    // Needs its own thread: the call below sends its request and then waits for the answer.
    std::thread tool([&] {
        char buf[256];
        const ssize_t n = recv(sv[0], buf, sizeof buf, 0);
        if (n > 0) request.assign(buf, static_cast<size_t>(n));
        if (answer) {
            EXPECT_EQ(send(sv[0], reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
        }
        close(sv[0]);
    });
    password_list got;
    // A value the call cannot leave by accident, so the check below shows that fd was really set.
    int fd = -2;
    const handover_error e = take_handed_passwords(std::to_string(sv[1]).c_str(), got, fd);
    // The thread writes request, so it may be read only after the join.
    tool.join();
    EXPECT_EQ(fd, sv[1]);
    const bool open = is_open(sv[1]);
    if (open) close(sv[1]);
    return {e, as_strings(got), open, request};
}

// Built by the tool's own writer, so the tests cover writer and reader together.
std::string answer_of(const std::vector<std::string> &passwords) {
    password_list l;
    for (const std::string &p : passwords) l.add(reinterpret_cast<const uint8_t *>(p.data()), p.size());
    byte_buffer b = handover_answer(l);
    return std::string(reinterpret_cast<const char *>(b.data()), b.size());
}

}  // namespace

// The pair's peer must be root, as zqvault run is: only then is it taken.
class Handover : public ::testing::Test {
protected:
    void SetUp() override {
        // This process makes both ends of the pair, so its own user is the peer's.
        if (geteuid() != 0) GTEST_SKIP() << "the socket's peer must be root";
    }
};

TEST_F(Handover, EveryPasswordComesOverAndTheSocketIsClosed) {
    // Unlike a line of a password file, a handed password keeps a \r at its end. 4096 bytes is the
    // longest that passes; the next test has 4097 refused.
    const std::vector<std::string> passwords = {"first", "with space and #", "ends in \r", std::string(4096, 'x')};
    const exchange x = across_a_pair(answer_of(passwords));
    EXPECT_EQ(x.result, handover_error::none);
    EXPECT_EQ(x.passwords, passwords);
    EXPECT_EQ(x.request, std::string(handover_request, handover_request_size));
    EXPECT_FALSE(x.left_open);
}

TEST_F(Handover, AnAnswerNotOfTheFormatGivesNothingAndStillCloses) {
    // The answer ends in "pw" and a zero byte, so taking off 3 bytes leaves the magic and taking
    // off 1 leaves a password without its end.
    const std::string good = answer_of({"pw"});
    // what the answer is | why it is not taken
    const std::vector<std::pair<std::string, handover_error>> cases = {
        {"not the magic\npw", handover_error::bad_answer},
        {good.substr(0, good.size() - 1), handover_error::bad_answer},  // no zero byte at its end
        {good + std::string("\0", 1), handover_error::bad_answer},      // an empty password
        {good.substr(0, good.size() - 3), handover_error::bad_answer},  // the magic alone
        {good.substr(0, good.size() - 3) + std::string(4097, 'x') + std::string("\0", 1), handover_error::bad_answer},
    };
    for (const auto &[reply, why] : cases) {
        const exchange x = across_a_pair(reply);
        EXPECT_EQ(x.result, why) << reply.size();
        EXPECT_TRUE(x.passwords.empty());
        EXPECT_FALSE(x.left_open);
    }
    const exchange gone = across_a_pair("", false);
    EXPECT_EQ(gone.result, handover_error::no_answer);
    EXPECT_FALSE(gone.left_open);
}

// A number that names something else (a PHP started by a PHP of the job
// inherits other descriptors) is left as it is.
TEST(HandoverRefusals, WhatIsNotTheToolsSocketIsLeftAlone) {
    password_list got;
    int fd = 0;
    // No digits, text before the number, text after it, a negative number, and one too large for a
    // 32-bit int.
    for (const char *v : {"", "x3", "3 ", "-1", "99999999999"}) {
        EXPECT_EQ(take_handed_passwords(v, got, fd), handover_error::bad_number) << v;
    }
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[1]);
    // Checked before the socketpair below is made, since that could be given the freed number
    // again.
    EXPECT_EQ(take_handed_passwords(std::to_string(p[1]).c_str(), got, fd), handover_error::not_open);
    EXPECT_EQ(take_handed_passwords(std::to_string(p[0]).c_str(), got, fd), handover_error::not_ours);
    EXPECT_TRUE(is_open(p[0]));
    close(p[0]);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // A unix socket pair like the real one except for its type, SOCK_STREAM in place of
    // SOCK_SEQPACKET.
    EXPECT_EQ(take_handed_passwords(std::to_string(sv[1]).c_str(), got, fd), handover_error::not_ours);
    EXPECT_TRUE(is_open(sv[1]));
    close(sv[0]);
    close(sv[1]);
}

TEST(HandoverRefusals, EveryReasonHasWordsOfItsOwn) {
    expect_texts_of_their_own(handover_error_text, handover_error::no_memory);
}
