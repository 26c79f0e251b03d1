// The input-event reader: listing /sys/class/input and reading /dev/input/eventN.
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "input_fixture.h"
#include "peripherals/event_stream.h"
#include "peripherals/input_devices.h"
#include "peripherals/key_reader.h"
#include "support/sandbox_root.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using test::addInputDevice;
using test::FifoWriter;
using test::keyRelease;

std::vector<input_event> readAllEvents(KeyReader& reader) {
  std::vector<input_event> out;
  while (std::optional<input_event> ev = reader.next()) out.push_back(*ev);
  return out;
}

void expectSameEvents(const std::vector<input_event>& got, const std::vector<input_event>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].type, want[i].type) << i;
    EXPECT_EQ(got[i].code, want[i].code) << i;
    EXPECT_EQ(got[i].value, want[i].value) << i;
  }
}

class InputReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { root.activate(); }
  test::SandboxRoot root;
};

TEST_F(InputReaderTest, ListsDevicesInOrderUpToTheFirstMissingOne) {
  addInputDevice(root, 0, "AT Translated Set 2 keyboard", "atkbd");
  addInputDevice(root, 1, "Symbol Bar Code Scanner", "hid-generic");
  addInputDevice(root, 2, "Power Button", std::nullopt);
  addInputDevice(root, 4, "after the gap", "hid-generic");
  root.writeFile("/sys/class/input/event2/device/uevent", "PRODUCT=19/0/1/0\n");  // no NAME=

  InputDeviceList list = listInputDevices();
  EXPECT_FALSE(list.error);
  std::vector<InputDevice> want = {
      {0, "AT Translated Set 2 keyboard"}, {1, "Symbol Bar Code Scanner"}, {2, ""}};
  EXPECT_EQ(list.devices, want);
}

TEST_F(InputReaderTest, ListingStopsAfter255Devices) {
  for (int n = 0; n <= 256; ++n) {
    root.writeFile("/sys/class/input/event" + std::to_string(n) + "/device/uevent", "NAME=x\n");
  }
  InputDeviceList list = listInputDevices();
  ASSERT_EQ(list.devices.size(), 255u);
  EXPECT_EQ(list.devices.back().number, 254);
}

TEST_F(InputReaderTest, NoDevicesGiveAnEmptyListWithoutError) {
  InputDeviceList list = listInputDevices();
  EXPECT_TRUE(list.devices.empty());
  EXPECT_FALSE(list.error);
}

TEST_F(InputReaderTest, WithoutSuperuserRightsNothingIsListedAndNoDeviceOpens) {
  addInputDevice(root, 0, "Barcode Scanner", "hid-generic");
  ASSERT_FALSE(listInputDevices().devices.empty());
  // The rights are dropped in a child process so that this one keeps them.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::seteuid(65534) != 0) ::_exit(10);
    InputDeviceList list = listInputDevices();
    KeyReaderOpen opened = openKeyReader({0, "Barcode Scanner"});
    int result = (list.devices.empty() ? 0 : 1) | (list.error ? 0 : 2) | (opened.reader ? 4 : 0) |
                 (opened.error ? 0 : 8);
    ::_exit(result);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: devices listed, 2: no listing error, 4: reader opened, 8: no open error, "
         "10: seteuid failed";
}

// The writer sends whole kernel records, cut at awkward places: the reader
// must reassemble them at the platform's own record size.
TEST_F(InputReaderTest, DeliversWholeRecordsOfThePlatformSizeAcrossShortReads) {
  addInputDevice(root, 3, "scanner", "hid-generic");
  KeyReaderOpen opened = openKeyReader({3, "scanner"});
  ASSERT_FALSE(opened.error) << opened.error->message;
  FifoWriter writer;
  ASSERT_TRUE(writer.open(root.resolve("/dev/input/event3")));

  std::vector<input_event> sent = {keyRelease(KEY_A), test::inputEvent(EV_SYN, 0, 0),
                                   test::inputEvent(EV_KEY, KEY_B, -7),
                                   test::inputEvent(EV_MSC, MSC_SCAN, 0x70004)};
  sent[2].code = 0xFFFF;  // all bits of the fields must survive
  const auto* bytes = reinterpret_cast<const uint8_t*>(sent.data());
  const size_t total = sent.size() * sizeof(input_event);
  // 1 byte, then up to the middle of the third record, then the rest.
  const size_t cuts[] = {1, sizeof(input_event) * 2 + sizeof(input_event) / 2, total};
  size_t at = 0;
  for (size_t cut : cuts) {
    ASSERT_TRUE(writer.writeBytes(bytes + at, cut - at));
    at = cut;
    std::this_thread::sleep_for(20ms);  // let the reader see each piece on its own
  }
  writer.close();
  expectSameEvents(readAllEvents(*opened.reader), sent);
}

// The kernel's own record, laid out byte by byte: seconds and microseconds
// as the kernel's unsigned long (4 bytes on 32-bit ARM even with a 64-bit
// time_t in user space, 8 on x86-64), then type, code and value. A reader
// built with the C library's 64-bit time_t in the record would lose step.
TEST_F(InputReaderTest, ReadsTheKernelsRecordLayout) {
  const size_t word = sizeof(unsigned long);
  ASSERT_EQ(sizeof(input_event), 2 * word + 8);
#if defined(__arm__)
  EXPECT_EQ(sizeof(input_event), 16u);
  EXPECT_EQ(sizeof(time_t), 8u);  // the box's build keeps time right after 2038
#endif
  addInputDevice(root, 2, "scanner", "hid-generic");
  KeyReaderOpen opened = openKeyReader({2, "scanner"});
  ASSERT_FALSE(opened.error) << opened.error->message;
  FifoWriter writer;
  ASSERT_TRUE(writer.open(root.resolve("/dev/input/event2")));

  struct Fields {
    uint32_t sec, usec;  // 2040-02-01 10:00:00.999999 fits both widths
    uint16_t type, code;
    int32_t value;
  };
  const Fields sent[] = {{2211703200u, 999999u, EV_KEY, KEY_7, 0},
                         {2211703200u, 999999u, EV_SYN, SYN_REPORT, 0},
                         {2211703201u, 1u, EV_KEY, KEY_ENTER, -2}};
  std::vector<uint8_t> bytes;
  auto put = [&bytes](uint64_t v, size_t n) {  // little-endian, as on both hosts
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (const Fields& f : sent) {
    put(f.sec, word);
    put(f.usec, word);
    put(f.type, 2);
    put(f.code, 2);
    put(static_cast<uint32_t>(f.value), 4);
  }
  ASSERT_TRUE(writer.writeBytes(bytes.data(), bytes.size()));
  writer.close();

  std::vector<input_event> got = readAllEvents(*opened.reader);
  ASSERT_EQ(got.size(), std::size(sent));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<uint32_t>(got[i].input_event_sec), sent[i].sec);
    EXPECT_EQ(static_cast<uint32_t>(got[i].input_event_usec), sent[i].usec);
    EXPECT_EQ(got[i].type, sent[i].type);
    EXPECT_EQ(got[i].code, sent[i].code);
    EXPECT_EQ(got[i].value, sent[i].value);
  }
}

TEST_F(InputReaderTest, MoreEventsThanTheStreamHoldsArriveInOrder) {
  addInputDevice(root, 0, "scanner", "hid-generic");
  KeyReaderOpen opened = openKeyReader({0, "scanner"});
  ASSERT_FALSE(opened.error);
  FifoWriter writer;
  ASSERT_TRUE(writer.open(root.resolve("/dev/input/event0")));
  std::vector<input_event> sent;
  for (size_t i = 0; i < EventStream::kCapacity * 3; ++i) {
    sent.push_back(test::inputEvent(EV_KEY, static_cast<uint16_t>(i), 0));
  }
  std::thread producer([&] {
    writer.write(sent);
    writer.close();
  });
  std::this_thread::sleep_for(50ms);  // the stream fills and the reading thread waits
  std::vector<input_event> got = readAllEvents(*opened.reader);
  producer.join();
  expectSameEvents(got, sent);
}

TEST_F(InputReaderTest, AnUnopenableDeviceGivesAnErrorAndNoReader) {
  KeyReaderOpen opened = openKeyReader({7, "gone"});
  EXPECT_FALSE(opened.reader);
  ASSERT_TRUE(opened.error);
  EXPECT_EQ(opened.error->message, "open /dev/input/event7: No such file or directory");
}

// A reader dropped while its device is silent, or while its stream is full,
// must not leave its thread behind (the test would hang or leak under TSan).
TEST_F(InputReaderTest, DestroyingAReaderEndsItsThread) {
  addInputDevice(root, 0, "silent", "hid-generic");
  addInputDevice(root, 1, "busy", "hid-generic");
  KeyReaderOpen silent = openKeyReader({0, "silent"});
  KeyReaderOpen busy = openKeyReader({1, "busy"});
  ASSERT_FALSE(silent.error);
  ASSERT_FALSE(busy.error);
  FifoWriter writer;
  ASSERT_TRUE(writer.open(root.resolve("/dev/input/event1")));
  std::vector<input_event> many(EventStream::kCapacity + 100, keyRelease(KEY_A));
  ASSERT_TRUE(writer.write(many));
  std::this_thread::sleep_for(50ms);
  silent.reader.reset();
  busy.reader.reset();
}

}  // namespace
}  // namespace qx
