// The data-file check thread: one long-lived thread that runs a check each
// time a page request asks for one. A request made while a check is waiting
// to start or running is dropped (that check answers it), so checks never
// pile up and at most one runs at a time. Checks start at least a second
// apart: a request made sooner is run when the second is up. The check itself never throws; a
// failure that still escapes is shown as "Failed to update data files: ".
#pragma once

#include <functional>
#include <memory>

namespace brimvane {

class CheckThread {
public:
    explicit CheckThread(std::function<void()> check);
    // Ends the thread once its running check, if any, has returned.
    ~CheckThread();
    CheckThread(const CheckThread&) = delete;
    CheckThread& operator=(const CheckThread&) = delete;

    // Tells the thread to check; false when the request was dropped.
    bool request();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// Asks the process's data-file check thread (started on first use) to run
// dataFileUpdateCheck.
void requestDataFileCheck();

}  // namespace brimvane
