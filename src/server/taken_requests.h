// The browser requests the server has taken: read from their connection and
// not yet done with. At the end of the run they draw the line between what
// is served and what is not: once taking stops, a request read later is
// closed without an answer; the requests already taken may finish, answer
// and all, until a bound; once it runs out, no answer starts to be written.
// A page hands its row to its logger before its handler returns, so before
// its answer: once `finish` has returned, the row of every page answered is
// with a logger, for the end of the run to drain. Safe on any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace brimvane {

class TakenRequests {
public:
    // One browser request, from the moment its connection read it until its
    // connection thread is done with it.
    class Taken {
    public:
        explicit Taken(TakenRequests& requests);
        ~Taken();
        Taken(const Taken&) = delete;
        Taken& operator=(const Taken&) = delete;

        // False when the request came after taking stopped: it is not served.
        bool served() const { return served_; }
        // Whether the answer may still be written: false once the bound ran
        // out (or for a request not served). Asked just before writing.
        bool mayAnswer() const;

    private:
        TakenRequests& requests_;
        const bool served_;
    };

    // For the end of the run: from now on no request is taken; waits until
    // every request taken is done, or until `deadline`, and from then on no
    // answer is written. Returns how many were still not done.
    size_t finish(std::chrono::steady_clock::time_point deadline);

private:
    bool take();
    void done();

    mutable std::mutex mutex_;
    std::condition_variable allDone_;
    size_t inHand_ = 0;
    bool stopped_ = false;
    bool answersClosed_ = false;
};

}  // namespace brimvane
