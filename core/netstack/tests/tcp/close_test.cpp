// Closing: FIN and RST in every state, TIME_WAIT, close() with unread data,
// orphaned FIN_WAIT_2, abort and detach.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace zavo::netstack::tcp::test {
namespace {

// Puts one endpoint on a fake host and checks how a connection ends, by the state, error, reply
// flags and number of releases. The parameterized half walks the endpoint into a state through
// real segments and calls, injects one FIN or RST and compares the result with a table row. The
// other half scripts whole closes and moves the host's clock by hand to reach the timeouts.
// Sequence numbers are written as offsets from each side's stream, where a FIN takes one number
// after the last byte. The tests clear the list of sent segments before a step whose answer they
// count or read from the front.
enum class Input { fin, resetAtNext, resetInWindow, resetOutOfWindow };

// One row of the table. The reply is compared with the complete flag byte of the first segment
// sent, so kACK means a bare ACK and not merely that ACK is set. Whether the host must see a
// release is not listed, as it follows from the final state being closed.
struct CloseCase {
    State from;
    Input input;
    State to;
    Error error;
    uint8_t reply;  // flags of our answer, 0 for silence
};

class Closing : public EndpointTest, public ::testing::WithParamInterface<CloseCase> {
protected:
    // Brings the endpoint into `state`; returns whether the peer has sent its FIN.
    bool reach(State state) {
        // Accepting the SYN without feeding the final ACK leaves the handshake half done. The
        // SYN-ACK is cleared so that it can't pass for the reply under test.
        if (state == State::synReceived) {
            endpoint = Endpoint::accept(host, config, testFlow(), Seg{.flags = kSYN, .seq = peerIss}.repr());
            host.sent.clear();
            return false;
        }
        establishPassive(noOptions());
        const bool weClose = state == State::finWait1 || state == State::finWait2 || state == State::closing ||
                             state == State::timeWait || state == State::lastAck;
        const bool theyClose = state == State::closeWait || state == State::closing || state == State::lastAck ||
                               state == State::timeWait;
        // The order of the two FINs picks the path. For closeWait and lastAck the peer's FIN comes
        // first, so our shutdownWrite() below leads from closeWait to lastAck. For closing and
        // timeWait our FIN has to go out first, so the peer's waits until later.
        if (theyClose && state != State::closing && state != State::timeWait) feed(data(0, 0, ours(0), kACK | kFIN));
        if (weClose) endpoint->shutdownWrite();
        // No data was written, so our FIN sits at offset 0 and acknowledging offset 1 covers it,
        // which takes finWait1 to finWait2.
        if (state == State::finWait2 || state == State::timeWait) feed(ackOf(ours(1)));
        // For closing, the peer's FIN acknowledges offset 0 and so leaves ours outstanding, as in
        // a simultaneous close. For timeWait, ours was already acknowledged above.
        if (state == State::closing || state == State::timeWait) feed(data(0, 0, state == State::timeWait ? ours(1) : ours(0), kACK | kFIN));
        if (state == State::lastAck) {
            EXPECT_TRUE(host.sent.back().has(kFIN));
        }
        // A delayed ACK still pending here would otherwise appear later as the first answer to the
        // tested input.
        host.advance(100ms);  // flush delayed ACKs
        host.sent.clear();
        EXPECT_EQ(endpoint->state(), state) << stateName(state);
        return theyClose;
    }
};

TEST_P(Closing, FinAndResetInEveryState) {
    const auto& c = GetParam();
    const bool peerFinished = reach(c.from);
    // The next number we expect from the peer: its FIN, if already sent, used up offset 0, so the
    // next is offset 1.
    const uint32_t next = theirs(peerFinished ? 1 : 0);
    // This never acknowledges a FIN of ours, which is why a FIN in finWait1 leads to closing and
    // not timeWait, and lastAck stays put. In synReceived it completes the handshake, so the same
    // segment goes straight to closeWait.
    const uint32_t ack = ours(0);
    switch (c.input) {
        case Input::fin:
            // A first FIN, or the retransmission of one already received.
            feed(Seg{.flags = kACK | kFIN, .seq = peerFinished ? next - 1 : next, .ack = ack});
            break;
        case Input::resetAtNext:
            feed(Seg{.flags = kRST, .seq = next});
            break;
        case Input::resetInWindow:
            // Inside the receive window but not at the exact next number: the connection must
            // survive and answer with a challenge ACK, while an exact match closes it.
            feed(Seg{.flags = kRST, .seq = next + 10});
            break;
        case Input::resetOutOfWindow:
            feed(Seg{.flags = kRST, .seq = next - 100000});
            break;
    }
    EXPECT_EQ(endpoint->state(), c.to);
    EXPECT_EQ(endpoint->error(), c.error);
    const uint8_t reply = host.sent.empty() ? 0 : host.sent.front().flags();
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(host.releases, c.to == State::closed ? 1 : 0);
    if (c.reply == kACK) {
        // A new FIN and a repeated one both end at offset 1, so both get the same ACK. A challenge
        // ACK repeats the number we still expect.
        EXPECT_EQ(host.sent.front().ack(), c.input == Input::fin ? theirs(1) : next);
    }
}

// Test names may hold just letters, digits and underscores, so the dashes of the state names are
// removed. The strings are indexed by the enum's value and must keep the order of Input.
std::string closeCaseName(const ::testing::TestParamInfo<CloseCase>& info) {
    static const char* inputs[] = {"Fin", "ResetAtNext", "ResetInWindow", "ResetOutOfWindow"};
    std::string name = stateName(info.param.from);
    std::erase(name, '-');
    return name + inputs[static_cast<int>(info.param.input)];
}

constexpr auto N = Error::none;
constexpr auto R = Error::connectionReset;
// An exact reset reports connectionReset up to closeWait and finWait2. In closing, lastAck and
// timeWait both sides have already sent their FIN, so it closes without an error.
INSTANTIATE_TEST_SUITE_P(
    States, Closing,
    ::testing::Values(
        CloseCase{State::synReceived, Input::fin, State::closeWait, N, kACK},
        CloseCase{State::synReceived, Input::resetAtNext, State::closed, R, 0},
        CloseCase{State::synReceived, Input::resetInWindow, State::synReceived, N, kACK},
        CloseCase{State::synReceived, Input::resetOutOfWindow, State::synReceived, N, 0},
        CloseCase{State::established, Input::fin, State::closeWait, N, kACK},
        CloseCase{State::established, Input::resetAtNext, State::closed, R, 0},
        CloseCase{State::established, Input::resetInWindow, State::established, N, kACK},
        CloseCase{State::established, Input::resetOutOfWindow, State::established, N, 0},
        CloseCase{State::finWait1, Input::fin, State::closing, N, kACK},
        CloseCase{State::finWait1, Input::resetAtNext, State::closed, R, 0},
        CloseCase{State::finWait1, Input::resetInWindow, State::finWait1, N, kACK},
        CloseCase{State::finWait2, Input::fin, State::timeWait, N, kACK},
        CloseCase{State::finWait2, Input::resetAtNext, State::closed, R, 0},
        CloseCase{State::finWait2, Input::resetOutOfWindow, State::finWait2, N, 0},
        CloseCase{State::closeWait, Input::fin, State::closeWait, N, kACK},
        CloseCase{State::closeWait, Input::resetAtNext, State::closed, R, 0},
        CloseCase{State::closeWait, Input::resetInWindow, State::closeWait, N, kACK},
        CloseCase{State::closing, Input::fin, State::closing, N, kACK},
        CloseCase{State::closing, Input::resetAtNext, State::closed, N, 0},
        CloseCase{State::lastAck, Input::fin, State::lastAck, N, kACK},
        CloseCase{State::lastAck, Input::resetAtNext, State::closed, N, 0},
        CloseCase{State::lastAck, Input::resetOutOfWindow, State::lastAck, N, 0},
        CloseCase{State::timeWait, Input::fin, State::timeWait, N, kACK},
        CloseCase{State::timeWait, Input::resetAtNext, State::closed, N, 0},
        CloseCase{State::timeWait, Input::resetOutOfWindow, State::timeWait, N, 0}),
    closeCaseName);

TEST_F(EndpointTest, ActiveCloseWaitsInTimeWaitAndAcksARetransmittedFin) {
    establishPassive(noOptions());
    EXPECT_EQ(endpoint->write(pattern(300)), 300u);
    endpoint->shutdownWrite();
    EXPECT_TRUE(endpoint->writeClosed());
    EXPECT_EQ(endpoint->write(pattern(10)), 0u);
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.sent.back().flags(), kACK | kFIN);
    EXPECT_EQ(host.sent.back().seq(), ours(300)) << "the FIN follows the last byte";
    host.sent.clear();
    // Covers 300 bytes plus the FIN.
    feed(ackOf(ours(301)));
    EXPECT_EQ(endpoint->state(), State::finWait2);
    events = 0;
    feed(data(0, 20, ours(301), kACK | kFIN));
    EXPECT_EQ(endpoint->state(), State::timeWait);
    // The closed event comes on entering timeWait, well before the state becomes closed and the
    // host is told to release.
    EXPECT_NE(events & event::kClosed, 0u);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().ack(), theirs(21));
    host.sent.clear();
    // Unread data survives TIME_WAIT; the end of the stream follows it.
    EXPECT_FALSE(endpoint->readClosed());
    EXPECT_EQ(readAll(), pattern(20));
    EXPECT_TRUE(endpoint->readClosed());

    host.advance(50s);
    feed(data(0, 20, ours(301), kACK | kFIN));  // our ACK was lost
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().ack(), theirs(21));
    // That is 109 s after the first FIN but 59 s after the repeated one, so a wait that had not
    // restarted would be over. One more second completes the 60.
    host.advance(59s);
    EXPECT_EQ(endpoint->state(), State::timeWait) << "the retransmitted FIN restarted the wait";
    EXPECT_EQ(host.releases, 0);
    host.advance(1s);
    EXPECT_EQ(endpoint->state(), State::closed);
    EXPECT_EQ(endpoint->error(), Error::none);
    EXPECT_EQ(host.releases, 1);
    EXPECT_EQ(host.queue.size(), 0u);
}

TEST_F(EndpointTest, PassiveCloseEndsAtTheLastAck) {
    establishPassive(noOptions());
    feed(data(0, 5, ours(0), kACK | kFIN));
    EXPECT_EQ(endpoint->state(), State::closeWait);
    // Reading has to come before close(), since closing with unread bytes would send a reset in
    // place of the FIN.
    EXPECT_EQ(readAll(), pattern(5));
    EXPECT_TRUE(endpoint->readClosed());
    EXPECT_EQ(endpoint->write(pattern(40)), 40u) << "half-close: we may still send";
    endpoint->close();
    EXPECT_EQ(endpoint->state(), State::lastAck);
    EXPECT_TRUE(host.sent.back().has(kFIN));
    // Our 40 bytes and FIN end at offset 41; the peer's 5 bytes and FIN put its next number at 6.
    feed(ackOf(ours(41), 6));
    EXPECT_EQ(endpoint->state(), State::closed);
    EXPECT_EQ(host.releases, 1);
}

TEST_F(EndpointTest, CloseWithUnreadDataResets) {
    establishPassive(noOptions());
    feed(data(0, 100, ours(0)));
    host.sent.clear();
    endpoint->close();
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().flags(), kRST);
    EXPECT_EQ(host.sent.front().seq(), ours(0));
    EXPECT_EQ(endpoint->state(), State::closed);
    EXPECT_EQ(host.releases, 1);
    // Further calls on a closed endpoint must not release it a second time.
    endpoint->close();
    endpoint->abort();
    EXPECT_EQ(host.releases, 1);
}

TEST_F(EndpointTest, OrphanedFinWait2TimesOutButAHalfClosedOneWaits) {
    for (bool orphan : {true, false}) {
        host.releases = 0;
        establishPassive(noOptions());
        if (orphan) {
            endpoint->close();
        } else {
            endpoint->shutdownWrite();
        }
        feed(ackOf(ours(1)));
        ASSERT_EQ(endpoint->state(), State::finWait2);
        // The timeout applies after close(), when nobody is left to read. After shutdownWrite()
        // the application can still receive, so the endpoint keeps waiting for the peer's FIN.
        host.advance(config.finWait2Timeout);
        EXPECT_EQ(endpoint->state(), orphan ? State::closed : State::finWait2);
        EXPECT_EQ(host.releases, orphan ? 1 : 0);
    }
}

TEST_F(EndpointTest, DataAfterCloseIsAnsweredWithReset) {
    establishPassive(noOptions());
    endpoint->close();
    host.sent.clear();
    // The segment also acknowledges our FIN, which alone would just lead to finWait2. The reset is
    // caused by the ten bytes, which no reader can take any more.
    feed(data(0, 10, ours(1)));
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_TRUE(host.sent.front().has(kRST));
    EXPECT_EQ(host.releases, 1);
}

TEST_F(EndpointTest, AbortSendsResetAndDetachSendsNothing) {
    establishPassive(noOptions());
    EXPECT_EQ(endpoint->write(pattern(10)), 10u);
    host.sent.clear();
    events = 0;
    endpoint->abort();
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent.front().flags(), kRST);
    // The reset is numbered after the ten bytes sent, although they are still unacknowledged.
    EXPECT_EQ(host.sent.front().seq(), ours(10));
    EXPECT_EQ(endpoint->error(), Error::aborted);
    EXPECT_NE(events & event::kClosed, 0u);
    EXPECT_EQ(host.releases, 1);

    host.releases = 0;
    host.sent.clear();
    establishPassive(noOptions());
    EXPECT_EQ(endpoint->write(pattern(10)), 10u);
    host.sent.clear();
    events = 0;
    // Detaching reports the same error and event as abort() but neither sends a segment nor calls
    // released() on the host.
    endpoint->detach();
    EXPECT_EQ(endpoint->error(), Error::aborted);
    EXPECT_EQ(endpoint->state(), State::closed);
    EXPECT_NE(events & event::kClosed, 0u);
    EXPECT_EQ(host.queue.size(), 0u);
    feed(data(0, 10, ours(0)));
    endpoint->write(pattern(10));
    endpoint->close();
    // Long enough for a retransmission of the ten unacknowledged bytes to show up if a timer were
    // still armed.
    host.advance(10min);
    EXPECT_TRUE(host.sent.empty());
    EXPECT_EQ(host.releases, 0);
}

TEST_F(EndpointTest, ReleaseMayDropTheLastReferenceSafely) {
    // A host that forgets the endpoint inside released(), like the stack does.
    class ForgetfulHost : public FakeHost {
    public:
        void released(Endpoint& endpoint) override {
            // The base class gets the reference first, because the reset below may destroy the
            // endpoint.
            FakeHost::released(endpoint);
            held.reset();
        }
        std::shared_ptr<Endpoint> held;
    } forgetful;
    forgetful.held = Endpoint::accept(forgetful, config, testFlow(), Seg{.flags = kSYN, .seq = peerIss}.repr());
    std::weak_ptr<Endpoint> weak = forgetful.held;
    // The SYN took one number, so this reset is exactly at the next one and closes at once. The
    // owning pointer is dropped while handleSegment() is still running, so the endpoint has to
    // stay valid until that call is done with it.
    forgetful.held->handleSegment(Seg{.flags = kRST, .seq = peerIss + 1}.repr());
    EXPECT_EQ(forgetful.releases, 1);
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace zavo::netstack::tcp::test
