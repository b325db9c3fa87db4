// The count of taken browser requests and the two marks of the run's end.
#include "server/taken_requests.h"

namespace brimvane {

TakenRequests::Taken::Taken(TakenRequests& requests) : requests_(requests), served_(requests.take()) {}

TakenRequests::Taken::~Taken() {
    if (served_) requests_.done();
}

bool TakenRequests::Taken::mayAnswer() const {
    std::lock_guard<std::mutex> lock(requests_.mutex_);
    return served_ && !requests_.answersClosed_;
}

bool TakenRequests::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    ++inHand_;
    return true;
}

void TakenRequests::done() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --inHand_;
    }
    allDone_.notify_all();
}

size_t TakenRequests::finish(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_ = true;
    allDone_.wait_until(lock, deadline, [&] { return inHand_ == 0; });
    answersClosed_ = true;
    return inHand_;
}

}  // namespace brimvane
