#include "core/page_outcome.h"

#include <gtest/gtest.h>

#include <string>

namespace brimvane {
namespace {

TEST(PageOutcomes, GiveTheirPageAndUriInEitherCase) {
    PageOutcome loaded = LoadedPage{"page", mkuri("http://a/x.php")};
    PageOutcome failed = FailedPage{"error page", mkuri("/error")};
    EXPECT_EQ(pageText(loaded), "page");
    EXPECT_EQ(pageUri(loaded).text(), "http://a/x.php");
    EXPECT_EQ(pageText(failed), "error page");
    EXPECT_EQ(pageUri(failed).text(), "/error");
}

}  // namespace
}  // namespace brimvane
