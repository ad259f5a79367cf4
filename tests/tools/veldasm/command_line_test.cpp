// build/veldasm as a user runs it: exit codes, messages, the files it writes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Every test drives the assembler through a shell inside a temporary folder of its own, so nothing
// but that folder links one run to the next. Write puts the sources there, and Run changes into
// it, so the relative names in the arguments find those sources and place the outputs beside them.
// Each Run overwrites the captured standard output and error of the one before, while assembled
// files stay until TearDown; a test with several runs has to allow for what earlier ones left.
const std::string VELDASM = VELDHOST_BUILD_DIR "/veldasm";

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/veldasm-test-XXXXXX";
    // mkdtemp puts the real name in place of the Xs, so the name has to be a writable array and
    // not a pointer to a literal.
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  // Runs veldasm with args in the test's folder; returns its exit status, stderr in err.
  int Run(const std::string& args, std::string& err) {
    // The folder and the program are quoted, but args is left for the shell to split into words.
    // The '#' in --origin=#80000171 stands inside a word, so it starts no shell comment.
    const std::string command =
        "cd '" + dir_.string() + "' && '" + VELDASM + "' " + args + " >stdout.txt 2>stderr.txt";
    const int status = std::system(command.c_str());
    err = ReadFile(dir_ / "stderr.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path dir_;
};

TEST_F(CommandLine, ExitCodesAndMessages) {
  Write("good.s", "start: ldc 1\nj start\n");
  Write("bad.s", "add\n\nfoo\n");
  std::filesystem::create_directory(dir_ / "locked");
  // The output path locked/sub/x.btl lacks its folder sub, and without the write bit an ordinary
  // user cannot create it either. locked stays empty, so TearDown can still remove it.
  chmod((dir_ / "locked").c_str(), 0500);
  struct TRow {
    const char* Name;
    std::string Args;
    int Status;
    std::string Err;  // a part of standard error
  } rows[] = {
      {"no source", "", 5, "veldasm: no source file given\nusage:"},
      {"unknown option", "--frobnicate good.s", 5, "veldasm: unknown option --frobnicate"},
      {"two sources", "good.s bad.s", 5, "only one source file"},
      {"-o without a value", "good.s -o", 5, "-o needs a value"},
      {"bad origin", "--origin=#80000171 good.s", 5, "--origin needs a word-aligned address"},
      {"origin not a number", "--origin=zz good.s", 5, "--origin needs"},
      {"missing source", "gone.s", 1, "gone.s: cannot read the source file"},
      {"errors in the source", "bad.s", 1, "bad.s:3: unknown instruction 'foo'\n"},
      {"origin too low for the bootstrap", "--origin=#80000080 good.s", 1, "no room"},
      {"output that cannot be written", "-o locked/sub/x.btl good.s", 6, "cannot write"},
      {"help", "--help", 0, ""},
      {"version", "--version", 0, ""},
  };
  for (const TRow& row : rows) {
    std::string err;
    EXPECT_EQ(Run(row.Args, err), row.Status) << row.Name << ": " << err;
    // An empty Err is found in any text, so the help and version rows check the exit status alone.
    EXPECT_NE(err.find(row.Err), std::string::npos) << row.Name << ": " << err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "bad.btl"));
}

TEST_F(CommandLine, WritesTheBootFileRawImageAndListing) {
  Write("prog.s", "start: ldc 1\nj start\n");
  std::string err;
  ASSERT_EQ(Run("prog.s --listing=prog.lst", err), 0) << err;
  const std::string boot = ReadFile(dir_ / "prog.btl");
  ASSERT_FALSE(boot.empty());
  // The first byte counts the bootstrap bytes between it and the program. The cast keeps a count
  // above 127 from turning negative where char is signed, which would spoil the offset 1 + n.
  const size_t n = static_cast<unsigned char>(boot[0]);
  EXPECT_EQ(boot.substr(1 + n), "\x41\x60\x0D");
  EXPECT_NE(ReadFile(dir_ / "prog.lst").find("80000171  60 0D"), std::string::npos);
  // The raw image is the same three bytes with no count or bootstrap before them, and the other
  // origin leaves them unchanged.
  ASSERT_EQ(Run("--raw -o image.bin --origin=0x1000 prog.s", err), 0) << err;
  EXPECT_EQ(ReadFile(dir_ / "image.bin"), "\x41\x60\x0D");
}

// The symbol file goes beside the output, or where --symbols says, or nowhere.
TEST_F(CommandLine, WritesTheSymbolFile) {
  Write("prog.s", "start: ldc 1\nloop: j loop\n");
  const std::string labels =
      "# labels: address once booted, name\n80000170 start\n"
      "80000171 loop\n";
  std::string err;
  // The same command fails with 6 and then succeeds once out exists, so the missing folder alone
  // explains the failure.
  ASSERT_EQ(Run("prog.s -o out/prog.boot", err), 6) << err;  // no folder out/
  std::filesystem::create_directory(dir_ / "out");
  ASSERT_EQ(Run("prog.s -o out/prog.boot", err), 0) << err;
  EXPECT_EQ(ReadFile(dir_ / "out" / "prog.sym"), labels);
  ASSERT_EQ(Run("prog.s --symbols=elsewhere.txt", err), 0) << err;
  EXPECT_EQ(ReadFile(dir_ / "elsewhere.txt"), labels);
  // Clears the default symbol file in case a run above left one; remove does not mind if there is
  // none.
  std::filesystem::remove(dir_ / "prog.sym");
  ASSERT_EQ(Run("prog.s --no-symbols", err), 0) << err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "prog.sym"));
  EXPECT_EQ(Run("prog.s --no-symbols --symbols=x.sym", err), 5);
  EXPECT_EQ(Run("prog.s --symbols=", err), 5);
}

}  // namespace
