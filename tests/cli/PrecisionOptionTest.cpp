// --precision's values: a whole precision, stages one at a time (later items win), and the values the
// parser refuses with a message.
#include "cli/PrecisionOption.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace veltran::cli {
namespace {

using P = ComputePrecision;

// Items apply left to right and a bare precision sets both stages, so in "decoder=exact,fast" the
// closing item resets the decoder, while "exact,encoder=fast" leaves it exact.
TEST(PrecisionOptionTest, ValuesSetEachStageLeftToRight) {
  const struct {
    const char* value;
    P encoder;
    P decoder;
  } cases[] = {
      {"exact", P::exact, P::exact},
      {"fast", P::fast, P::fast},
      {"decoder=exact", P::fast, P::exact},  // a stage not named stays fast
      {"exact,encoder=fast", P::fast, P::exact},
      {"encoder=exact,encoder=fast", P::fast, P::fast},
      {"decoder=exact,fast", P::fast, P::fast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const ModelComputeOptions options = parsePrecision(c.value);
    EXPECT_EQ(options.encoderPrecision(), c.encoder);
    EXPECT_EQ(options.decoderPrecision(), c.decoder);
    // Options are compared rather than text because one choice has several spellings:
    // "encoder=exact,encoder=fast" and "fast" give equal options.
    EXPECT_EQ(parsePrecision(precisionText(options)), options) << "the written form reads back as the same choice";
  }
}

TEST(PrecisionOptionTest, BadValuesAreRefusedSayingWhatIsExpected) {
  const struct {
    const char* value;
    const char* message;
  } cases[] = {
      {"", "expected exact, fast"},
      {"gpu", "expected exact or fast, got \"gpu\""},
      {"encoder=", "got \"encoder=\""},
      {"exact,", "expected exact, fast"},
      {"mel=exact", "no stage named \"mel\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    try {
      parsePrecision(c.value);
      // Reached when parsePrecision returns normally. The message check sits in the catch, so
      // without this line an accepted value would pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      // Matching a fragment leaves the rest of the wording free to change.
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace veltran::cli
