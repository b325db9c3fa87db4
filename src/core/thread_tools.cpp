// Thread start-up and failure texts.
#include "core/thread_tools.h"

#include "core/console.h"

namespace qel {

std::string currentExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void startThread(std::string name, std::function<void()> body) {
    std::thread([name = std::move(name), body = std::move(body)] {
        try {
            body();
        } catch (...) {
            try {
                brimvane::errorLine("thread " + name + " ended with: " + currentExceptionText());
            } catch (...) {
                // Not even the report could be made (out of memory); the thread still ends quietly.
            }
        }
    }).detach();
}

}  // namespace qel
