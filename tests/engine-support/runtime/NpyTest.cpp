/*
 * Checks reading and writing of .npy files against NumPy itself and against malformed input built
 * by hand. For the first, Python scripts write files that Npy::read loads, or load files that
 * Npy::write made, and their exit code reports the outcome. For the second, npyBytes assembles a
 * file in memory around a header that may be wrong, and Npy::parse must throw an error naming both
 * the input and the reason. The Python tests work in folders of their own below the build
 * directory.
 */
#include "engine-support/runtime/Npy.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

// Deletes what an earlier run left, so a test cannot pass on stale files. Tests must use different
// names, or one would remove the other's folder.
fs::path freshFolder(const std::string& name) {
  fs::path folder = fs::path(VELTRAN_BINARY_DIR) / "test-output" / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// The script is wrapped in double quotes for the shell, so it may contain only single quotes
// itself. A failed Python assert ends the interpreter with a non-zero status, which makes the
// result non-zero.
int runPython(const std::string& script) {
  std::string command = std::string(VELTRAN_TEST_PYTHON) + " -c \"" + script + "\"";
  return std::system(command.c_str());
}

// Neither the dictionary nor the amount of data is checked, so callers can make the two disagree.
// The length field has two bytes, as in format version 1, whatever version is written.
std::string npyBytes(const std::string& headerDict, const std::string& data, int version = 1) {
  // The 10 bytes before the header are 6 of magic, 2 of version and 2 of length. Spaces pad the
  // whole, closing newline included, to a multiple of 64: a 58-character dictionary gets 59
  // spaces, giving 10 + 58 + 59 + 1 = 128.
  std::string header = headerDict;
  while ((10 + header.size() + 1) % 64) header += ' ';
  header += '\n';
  std::string out("\x93NUMPY", 6);
  out += static_cast<char>(version);
  out += '\0';
  // The length is little-endian and counts padding and newline: 118 is written as 0x76, 0x00.
  out += static_cast<char>(header.size() & 0xff);
  out += static_cast<char>(header.size() >> 8);
  return out + header + data;
}

}  // namespace

TEST(Npy, ReadsWhatNumPyWritesInEveryTypeAndHeaderVersion) {
  fs::path folder = freshFolder("npy-numpy");
  std::string script =
      "import numpy as np\n"
      "from numpy.lib import format as f\n"
      "d='" + folder.string() + "'\n"
      "np.save(d+'/f32.npy', (np.arange(24, dtype=np.float32)/4).reshape(2,3,4))\n"
      "np.save(d+'/f16.npy', np.array([1.5, -2.25, 65504], dtype=np.float16))\n"
      "np.save(d+'/i32.npy', np.array([[7, -8]], dtype=np.int32))\n"
      "np.save(d+'/scalar.npy', np.array(3.0, dtype=np.float32))\n"
      "f.write_array(open(d+'/v2.npy','wb'), np.array([1, 2, 3], dtype=np.int32), version=(2,0))\n";
  // Stops the test here, since without the script's files the reads below have nothing to check.
  ASSERT_EQ(runPython(script), 0);

  MLMultiArray f32 = Npy::read(folder / "f32.npy");
  EXPECT_EQ(f32.shape(), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(f32.dataType(), MLMultiArrayDataType::float32);
  // The last of 24 elements is 23 / 4 = 5.75, so the data was read in full and in order.
  EXPECT_FLOAT_EQ(f32.data<float>()[23], 5.75f);

  MLMultiArray f16 = Npy::read(folder / "f16.npy");
  EXPECT_EQ(f16.dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(f16.valueAt(1), -2.25);
  // 65504 is the largest finite half-precision value.
  EXPECT_EQ(f16.valueAt(2), 65504);

  MLMultiArray i32 = Npy::read(folder / "i32.npy");
  EXPECT_EQ(i32.shape(), (std::vector<int>{1, 2}));
  EXPECT_EQ(i32.data<int32_t>()[1], -8);

  MLMultiArray scalar = Npy::read(folder / "scalar.npy");
  // A zero-dimensional array has an empty shape but still one element.
  EXPECT_TRUE(scalar.shape().empty());
  EXPECT_EQ(scalar.valueAt(0), 3.0);

  // Version 2.0 headers have a four-byte length instead of two, so the data starts at the right
  // place only if the version is honoured.
  MLMultiArray v2 = Npy::read(folder / "v2.npy");
  EXPECT_EQ(v2.data<int32_t>()[2], 3);
}

TEST(Npy, NumPyReadsWhatWeWrite) {
  fs::path folder = freshFolder("npy-write");
  MLMultiArray f32({1, 3, 1, 2}, MLMultiArrayDataType::float32);
  // These values, like those of the other two arrays, are exact in their element type, so Python
  // can compare with == and no tolerance.
  for (size_t i = 0; i < f32.count(); ++i) f32.setValue(i, 0.5 * double(i) - 1);
  MLMultiArray f16({2, 2}, MLMultiArrayDataType::float16);
  for (size_t i = 0; i < f16.count(); ++i) f16.setValue(i, -0.25 * double(i));
  MLMultiArray i32({3}, MLMultiArrayDataType::int32);
  for (size_t i = 0; i < i32.count(); ++i) i32.setValue(i, 100 + double(i));
  Npy::write(folder / "f32.npy", f32);
  Npy::write(folder / "f16.npy", f16);
  Npy::write(folder / "i32.npy", i32);

  std::string script =
      "import numpy as np\n"
      "d='" + folder.string() + "'\n"
      "a=np.load(d+'/f32.npy'); assert a.dtype==np.float32 and a.shape==(1,3,1,2), a.shape\n"
      "assert (a.ravel()==np.arange(6)*0.5-1).all()\n"
      "b=np.load(d+'/f16.npy'); assert b.dtype==np.float16 and b.shape==(2,2)\n"
      "assert (b.ravel()==np.arange(4)*-0.25).all()\n"
      "c=np.load(d+'/i32.npy'); assert c.dtype==np.int32 and list(c)==[100,101,102]\n";
  EXPECT_EQ(runPython(script), 0);
  // A successful write must leave no .partial file beside the finished one.
  EXPECT_FALSE(fs::exists(folder / "f32.npy.partial"));

  MLMultiArray back = Npy::read(folder / "f16.npy");
  EXPECT_EQ(back.shape(), f16.shape());
  EXPECT_EQ(back.valueAt(3), -0.75);
}

TEST(Npy, RejectsBadFilesWithTheReason) {
  // Eight zero bytes serve as two float32 values or one complex64, so a case meant to fail on its
  // header does not also fail on its size.
  const std::string f32x2(8, '\0');
  // Most cases are built by npyBytes with one thing wrong. The truncated header is spelled out
  // with an explicit length because it contains zero bytes: it announces 255 header bytes and only
  // 7 follow. In the last case 1073741824 × 4 = 4294967296 bytes, which needs more than 32 bits.
  struct Case {
    const char* name;
    std::string bytes;
    // A fragment of the expected message, so each file has to be refused for its own defect and
    // not just refused.
    const char* reason;
  } cases[] = {
      {"empty", "", "magic"},
      {"not npy", "PK\x03\x04 zip file", "magic"},
      {"bad version", npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }", f32x2, 9), "version"},
      {"truncated header", std::string("\x93NUMPY\x01\x00\xff\x00{'descr'", 17), "truncated header"},
      {"big-endian", npyBytes("{'descr': '>f4', 'fortran_order': False, 'shape': (2,), }", f32x2), "big-endian"},
      {"fortran order", npyBytes("{'descr': '<f4', 'fortran_order': True, 'shape': (2,), }", f32x2), "Fortran"},
      {"complex", npyBytes("{'descr': '<c8', 'fortran_order': False, 'shape': (1,), }", f32x2), "'<c8' is not supported"},
      {"short data", npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (3,), }", f32x2), "needs 12"},
      {"long data", npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (1,), }", f32x2), "holds 8 data bytes"},
      {"no shape", npyBytes("{'descr': '<f4', 'fortran_order': False, }", f32x2), "lacks"},
      {"garbage shape", npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (x,), }", f32x2), "non-integer"},
      {"huge shape", npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (99999999999,), }", f32x2), "too large"},
      {"unterminated", npyBytes("{'descr': '<f4", ""), "unterminated"},
      // Dimensions each within range whose product wraps, or that would allocate gigabytes for 8 bytes.
      {"wrapping shape", npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (2147483647, 2147483647, 4), }", f32x2),
       "too many elements"},
      {"shape far beyond the data", npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (1073741824,), }", f32x2),
       "needs 4294967296"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The second argument is the name the error message must mention; no such file is read.
      Npy::parse(c.bytes, "input.npy");
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted a bad file";
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), testing::HasSubstr("input.npy"));
      EXPECT_THAT(error.what(), testing::HasSubstr(c.reason));
    }
  }
}

TEST(Npy, MissingFileNamesThePath) {
  try {
    Npy::read("/nonexistent/features.npy");
    FAIL() << "read a missing file";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), testing::HasSubstr("/nonexistent/features.npy"));
  }
}
