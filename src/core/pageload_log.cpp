// Page-load rows and the register of open page-load database files.
#include "core/pageload_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/console.h"
#include "core/failures.h"
#include "core/platform.h"
#include "core/request_context.h"
#include "core/session_key.h"
#include "core/value_text.h"

namespace brimvane {

namespace {

const brimvane::StateMaps& requireSnapshot(const std::optional<brimvane::StateMaps>& state) {
    if (!state) throw brimvane::InternalError("Invalid state while logging");
    return *state;
}

}  // namespace

std::string pageloadStateText(const brimvane::StateMaps& state) {
    std::vector<std::pair<std::string, brimvane::StateSet>> sets{
        {"character", state.character}, {"ascension", state.ascension}, {"day", state.day}};
    return brimvane::showValue(sets);
}

std::vector<brimvane::DbValue> pageloadRowValues(brimvane::LogItem item) {
    std::string before = pageloadStateText(requireSnapshot(item.statebefore));
    std::string after = pageloadStateText(requireSnapshot(item.stateafter));
    brimvane::DbValue parameters;
    if (item.parameters) parameters = brimvane::showValue(maskSecrets(*item.parameters));
    // Pushed one by one: a braced list would copy every value, the page too.
    std::vector<brimvane::DbValue> values;
    values.reserve(10);
    values.emplace_back(showLocalTime(item.time));
    values.emplace_back(std::move(item.statusbefore));
    values.emplace_back(std::move(item.statusafter));
    values.emplace_back(std::move(before));
    values.emplace_back(std::move(after));
    values.emplace_back(std::move(item.sessionid));
    values.emplace_back(maskedUriText(item.requestedurl));
    values.emplace_back(std::move(parameters));
    values.emplace_back(maskedUriText(item.retrievedurl));
    values.emplace_back(std::move(item.pagetext));
    return values;
}

namespace {
// Tells of the end of an insert when the last copy of its action goes, so
// that an action a writer drops unrun tells of its end too.
class RowEndSignal {
public:
    explicit RowEndSignal(RowEnded ended) : ended_(std::move(ended)) {}
    // A destructor is noexcept by default, so an exception leaving the callback would end the
    // process. That is why it is swallowed here.
    ~RowEndSignal() {
        try {
            if (ended_) ended_();
        } catch (...) {
            // The waiter's bound covers a signal that could not be given.
        }
    }
    // A copied signal would run the callback twice for one row.
    RowEndSignal(const RowEndSignal&) = delete;
    RowEndSignal& operator=(const RowEndSignal&) = delete;

private:
    RowEnded ended_;
};
}  // namespace

void insertPageloadRow(const brimvane::RefType& ref, brimvane::LogItem item, RowEnded rowEnded) {
    // Rendered here, so that a bad item fails its caller and queues nothing.
    std::vector<brimvane::DbValue> values = pageloadRowValues(std::move(item));
    auto endSignal = rowEnded ? std::make_shared<RowEndSignal>(std::move(rowEnded)) : nullptr;
    ref.sessiondata()->logDbRunner(ref, [values = std::move(values), endSignal](brimvane::Database& db) {
        brimvane::dbExec(db, kInsertPageloadSql, values);
    });
}

void logPageload(const brimvane::RefType& ref, const std::string& statusBefore, const brimvane::LocalTime& time,
                 const std::optional<brimvane::StateMaps>& stateBefore, const brimvane::Uri& requested,
                 const brimvane::OptParams& fields, const brimvane::Uri& retrieved, std::string pageText,
                 const std::string& statusAfter, const std::optional<brimvane::StateMaps>& stateAfter,
                 RowEnded rowEnded) {
    if (!brimvane::canReadState(ref)) {
        consoleLine("State invalid while logging and trying to get session state");
        (void)brimvane::getStateRef(ref);  // raises "Invalid state while trying to read"
    }
    std::optional<std::string> sessionid = brimvane::get_sessid(ref.connection().cookie);
    if (!sessionid) throw brimvane::InternalError("No PHPSESSID session id in the cookie while logging a page load");
    brimvane::LogItem item{time,      statusBefore, statusAfter, stateBefore, stateAfter,
                      *sessionid, requested,    fields,      retrieved,   std::move(pageText)};
    insertPageloadRow(ref, std::move(item), std::move(rowEnded));
}

// ---- the register of open page-load files ------------------------------------

namespace {

using FileId = std::pair<unsigned long, unsigned long>;

std::mutex& registerMutex() {
    static std::mutex m;
    return m;
}

// A multiset, because several objects may hold the same file. Each adds its own entry, and the
// file counts as held until the last entry goes.
std::multiset<FileId>& heldFiles() {
    static std::multiset<FileId> files;
    return files;
}

// Device and inode identify the file itself, so different spellings of a path and symbolic links
// lead to the same id. Any failure of stat, a missing file included, gives nullopt.
std::optional<FileId> fileIdOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<unsigned long>(st.st_dev), static_cast<unsigned long>(st.st_ino)};
}

}  // namespace

HeldPageloadDatabase::HeldPageloadDatabase(const std::string& fileName) {
    std::lock_guard<std::mutex> lock(registerMutex());
    auto db = std::make_unique<brimvane::Database>(brimvane::openDatabase("sqlite3 log", fileName));
    (void)brimvane::dbQuery(*db, kPageloadsTableSql, {});
    auto id = fileIdOf(db->path());
    if (!id) throw std::system_error(errno, std::generic_category(), "cannot stat " + db->path());
    fileId_ = *id;
    heldFiles().insert(fileId_);
    db_ = std::move(db);
}

HeldPageloadDatabase::~HeldPageloadDatabase() {
    std::lock_guard<std::mutex> lock(registerMutex());
    // Closed before the entry goes, so the file is never listed as free while this connection is
    // open.
    db_.reset();
    // Erases one entry through its iterator. Erasing by value would drop the entries of other
    // holders of the same file too.
    heldFiles().erase(heldFiles().find(fileId_));
}

bool pageloadFileHeld(const std::string& path) {
    std::lock_guard<std::mutex> lock(registerMutex());
    auto id = fileIdOf(path);
    return id && heldFiles().count(*id);
}

void removePageloadFileUnlessHeld(const std::string& path) {
    std::lock_guard<std::mutex> lock(registerMutex());
    auto id = fileIdOf(path);
    // A path that cannot be examined has no id and passes on to unlink, so a missing file ends in
    // a system_error, not in silence.
    if (id && heldFiles().count(*id))
        throw std::runtime_error("Cannot remove " + path + ": the page-load database is still open in this run");
    if (::unlink(path.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot remove " + path);
}

}  // namespace brimvane
