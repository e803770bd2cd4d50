// Differential rows: each command line runs through roderuz and through the reference
// program (the FFmpeg 7.1 command-line tool built from the same library source, found in
// TELVANE_REFERENCE_BINDIR) with the same arguments, on inputs the reference program makes
// from its test sources at test time, each program in a folder of its own. What the two
// runs leave behind is compared: the exit status and the first error line, the names of
// the files written, and per file the reference prober's view of every stream (codec,
// size, formats, rates, layout, frame and packet counts, durations, tags, dispositions,
// chapters); rows with bitexact flags also compare per-packet checksums or whole files.
// A failing row names its command line and every difference found.
// Threads: the test's main thread only; every program runs as a child process.
#include "FFUtils.h"
#include "TestSupport.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

// What a row compares beyond the exit status, the first error line, the names of the
// files written and the prober's view of every media file.
enum : unsigned {
  kPackets = 1,  // per-packet checksums of every media file (the row sets bitexact flags)
  kBytes = 2,    // every file byte for byte (bitexact rows; text outputs always are)
  kProgress = 4, // -progress text: the keys of every block and the final block's values
  kLog = 8,      // the first line on stderr at the row's own log level (no -v error)
  kLibLines = 16, // standard output: only its lines that start with "lib"
};

struct TRow {
  const char *Name;
  // Arguments after "-hide_banner -nostats -v error", split at spaces; a part in single
  // quotes is one argument. Inputs are named by the recipes below.
  const char *Args;
  unsigned Compare = 0;
  // A deliberate difference: the reference program's behaviour is a fault roderuz mends.
  // Only roderuz runs; Why says what the tool does instead, and roderuz must exit with
  // OurStatus and print OurError as its first error line.
  const char *Why = nullptr;
  int OurStatus = 0;
  const char *OurError = nullptr;
};

// Inputs: made by the reference program from its test sources (or written as text).
// Short clips: two seconds of a moving picture and a tone.
struct TInput {
  const char *Name;
  const char *Args;  // reference program arguments; empty: Text is the file
  const char *Text = nullptr;
};

const TInput kInputs[] = {
    {"sub.srt", "",
     "1\n00:00:00,200 --> 00:00:00,900\nFirst cue\n\n2\n00:00:01,000 --> 00:00:01,600\nSecond cue\n\n"},
    {"meta.txt", "",
     ";FFMETADATA1\ntitle=Differential clip\nartist=Telvane\n"
     "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n"
     "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Two\n"},
    // H.264 (12-frame GOPs, B-frames) + AAC + subtitles, with tags, chapters and dispositions.
    {"av.mkv",
     "-f lavfi -i testsrc2=s=320x240:r=25:d=2 -f lavfi -i sine=f=440:r=48000:d=2 -i sub.srt -i meta.txt "
     "-map 0 -map 1 -map 2 -map_metadata 3 -map_chapters 3 -c:v libx264 -preset ultrafast -bf 2 -g 12 "
     "-threads 1 -c:a aac -ac 2 -c:s subrip -metadata:s:a language=eng -metadata:s:s language=fre "
     "-disposition:s forced -fflags +bitexact -flags +bitexact av.mkv"},
    // A picture stream with a gap of ten frames (0.4 s) in its middle.
    {"gaps.mkv",
     "-f lavfi -i testsrc2=s=160x120:r=25:d=2,select='not(between(n\\,20\\,29))' -fps_mode passthrough "
     "-c:v ffv1 -fflags +bitexact -flags +bitexact gaps.mkv"},
    {"old.mkv", "", "a file the user had\n"},
    {"in.yuv", "-f lavfi -i testsrc2=s=352x288:r=25:d=1 -f rawvideo -pix_fmt yuv420p in.yuv"},
};

// Common arguments of every run: no banner, no progress line, errors only (unless kLog).
const char *const kCommon = "-hide_banner -nostats";

// Flags that make encoders and muxers write the same bytes on every run.
#define BITEXACT "-fflags +bitexact -flags +bitexact "
#define SWS_EXACT "-sws_flags +accurate_rnd+bitexact "

const TRow kRows[] = {
    // ---- Stream copy and cuts ----
    // Without bitexact flags: the files differ in the identifiers Matroska draws at random,
    // and are compared as the prober sees them.
    {"CopyAllStreams", "-i av.mkv -map 0 -c copy out.mkv", kPackets},
    {"CopyInputSeekAndDuration", "-ss 0.5 -t 1 -i av.mkv -map 0 -c copy " BITEXACT "out.mkv", kPackets},
    // Copied audio packets keep their own durations (MP4 sizes its last sample by it).
    {"CopyOutputSeekAndEnd", "-i av.mkv -map 0:v -map 0:a -c copy -ss 0.3 -to 1.5 " BITEXACT "out.mp4", kPackets},
    {"TranscodeExactCut",
     "-ss 0.7 -i av.mkv -t 0.8 -map 0:v -map 0:a -c:v ffv1 -c:a pcm_s16le " BITEXACT "out.mkv", kPackets},

    // ---- -map forms ----
    {"MapNegativeAndOptional", "-i av.mkv -map 0 -map -0:a -map 0:d? -c copy " BITEXACT "out.mkv", kPackets},
    {"MapByTagAndOrder", "-i av.mkv -map 0:m:language:fre -map 0:a:0 -map 0:v -c copy " BITEXACT "out.mkv", kPackets},
    {"MapTwoInputs", "-i av.mkv -i sub.srt -map 0:v -map 1:0 -c:v copy -c:s ass " BITEXACT "out.mkv", kPackets},

    // ---- Metadata, chapters, dispositions ----
    {"MetadataAndDispositions",
     "-i av.mkv -map 0 -c copy -metadata title=New -metadata:s:v:0 language=ger -disposition:a:0 default+comment "
     "-disposition:s:0 0 " BITEXACT "out.mkv"},
    {"MetadataAndChaptersFromAnotherInput", "-i av.mkv -i meta.txt -map 0:v -c copy -map_metadata 1 -map_chapters 1 "
                                            "-metadata artist= " BITEXACT "out.mp4"},
    // A map from no input: without a specifier no tags are copied at all; with one, that
    // kind's and the global tags are not.
    {"MetadataMapFromNoInput", "-i av.mkv -map 0:a -c copy -map_chapters 0 -map_metadata -1 " BITEXACT "out.mka"},
    {"MetadataMapFromNoInputForStreams", "-i av.mkv -map 0 -c copy -map_metadata:s:a -1 " BITEXACT "out.mkv"},
    {"MetadataToText", "-i av.mkv -f ffmetadata meta.out"},

    // ---- The encoders of the converter's presets ----
    {"EncodeX264Aac",
     "-i av.mkv -map 0:v -map 0:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -threads 1 " BITEXACT
     "out.mp4",
     kPackets},
    {"EncodeMpeg4Mp3", "-i av.mkv -map 0:v -map 0:a -threads 1 " BITEXACT "out.avi", kPackets | kBytes},
    {"EncodeDivxTagged", "-i av.mkv -map 0:v -c:v mpeg4 -tag:v DIVX -vstrict unofficial -r 15000/1001 -threads 1 " BITEXACT
                         "out.avi",
     kPackets},
    {"EncodeXvidFlac", "-i av.mkv -map 0:v -map 0:a -c:v libxvid -c:a flac -threads 1 " BITEXACT "out.mkv", kPackets},
    {"EncodeTheoraVorbis", "-i av.mkv -map 0:v -map 0:a -c:v libtheora -c:a libvorbis -threads 1 " BITEXACT "out.ogg",
     kPackets},
    {"EncodeVp8Vorbis", "-i av.mkv -map 0:v -map 0:a -f webm -c:v libvpx -c:a libvorbis -threads 1 " BITEXACT
                        "out.webm",
     kPackets},
    {"EncodeWmv2Wmav2", "-i av.mkv -map 0:v -map 0:a -c:v wmv2 -c:a wmav2 -threads 1 " BITEXACT "out.wmv", kPackets},
    {"EncodeFlvMp3", "-i av.mkv -map 0:v -map 0:a -ar 44100 -threads 1 " BITEXACT "out.flv", kPackets | kBytes},
    {"EncodeVcdTarget", "-i av.mkv -map 0:v -map 0:a -target pal-vcd -threads 1 " BITEXACT SWS_EXACT "out.mpg",
     kPackets},
    {"EncodeDvdTarget", "-i av.mkv -map 0:v -map 0:a -target ntsc-dvd -threads 1 " BITEXACT SWS_EXACT "out.mpg",
     kPackets},
    {"EncodeH263Amr", "-i av.mkv -map 0:v -map 0:a -b:a 12.2k -ac 1 -ar 8000 -vf scale=128:96 -threads 1 " BITEXACT
                      SWS_EXACT "out.3gp",
     kPackets},
    {"EncodeRv10Ac3", "-i av.mkv -map 0:v -map 0:a -c:v rv10 -threads 1 " BITEXACT "out_rv10.rm", kPackets},
    {"EncodeRv20", "-i av.mkv -map 0:v -c:v rv20 -threads 1 " BITEXACT "out_rv20.rm", kPackets},
    {"EncodeMpeg2Raw", "-i av.mkv -map 0:v -threads 1 " BITEXACT "out.m2v", kBytes},
    {"EncodePcmWav", "-i av.mkv -vn " BITEXACT "out.wav", kBytes},

    // ---- Filter graphs ----
    {"SimpleVideoGraphScaled",
     "-i av.mkv -map 0:v -vf scale=160:120,hflip -c:v ffv1 " BITEXACT SWS_EXACT "out.mkv", kPackets},
    {"SimpleAudioGraphResampled", "-i av.mkv -map 0:a -af volume=0.5,aresample=22050 " BITEXACT "out.wav", kBytes},
    {"ComplexGraphFromInputs",
     "-i av.mkv -filter_complex '[0:v]split[a][b];[a]hflip[c];[c][b]hstack[o]' -map '[o]' -map 0:a -c:v ffv1 "
     "-c:a flac " BITEXACT "out.mkv",
     kPackets},
    {"ComplexGraphSourcesAndMix",
     "-i av.mkv -filter_complex 'sine=f=880:d=1[s];[0:a][s]amix=inputs=2:duration=first[a]' -map '[a]' " BITEXACT
     "out.wav",
     kBytes},
    // A complex graph's video stream whose rate nobody knows leaves it unset (NUT writes it).
    {"LoopbackDecoderStacked",
     "-i av.mkv -map 0:v -c:v mpeg4 -threads 1 " BITEXACT "enc.avi -dec 0:0 -filter_complex '[0:v][dec:0]hstack[s]' "
     "-map '[s]' -c:v ffv1 " BITEXACT "-f nut out.nut",
     kPackets | kBytes},

    // ---- Frame rates and gaps ----
    // Pictures keep the container's sample aspect ratio (FFV1 in Matroska has no other).
    {"FpsModeCfrFillsTheGap", "-i gaps.mkv -fps_mode cfr -c:v ffv1 " BITEXACT "out.mkv", kPackets},
    {"FpsModeVfrKeepsTheGap", "-i gaps.mkv -fps_mode vfr -c:v ffv1 " BITEXACT "out.mkv", kPackets},
    {"FpsModePassthrough", "-i gaps.mkv -fps_mode passthrough -c:v ffv1 " BITEXACT "out.nut", kPackets},
    {"OutputRateDropsAndDuplicates", "-i gaps.mkv -r 10 -c:v ffv1 " BITEXACT "a.mkv -r 50 -c:v ffv1 " BITEXACT "b.mkv",
     kPackets},
    {"Shortest", "-i av.mkv -f lavfi -i sine=d=1 -map 0:v -map 1:a -shortest -c:v ffv1 -c:a pcm_s16le " BITEXACT
                 "out.mkv",
     kPackets},

    // ---- Subtitles ----
    {"SubtitlesToAss", "-i av.mkv -map 0:s -c:s ass out.ass", kBytes},
    {"SubtitlesToMovText", "-i av.mkv -map 0:v -map 0:s -c:v copy -c:s mov_text " BITEXACT "out.mp4", kPackets},
    {"SubtitlesToWebVtt", "-i sub.srt out.vtt", kBytes},

    // ---- Segment and image-sequence outputs, two outputs, outputs that write no file ----
    {"Segments", "-i av.mkv -map 0:v -map 0:a -c copy -f segment -segment_time 0.5 -reset_timestamps 1 " BITEXACT "seg%02d.mkv",
     kPackets},
    {"ImageSequence", "-i av.mkv -vf fps=5,scale=80:60 " BITEXACT SWS_EXACT "img%02d.png", kBytes},
    {"TwoOutputs", "-i av.mkv -map 0:v -c:v ffv1 " BITEXACT "a.mkv -map 0:a -c:a flac " BITEXACT "b.flac", kPackets},
    {"NullOutputToPipe", "-i av.mkv -f null -"},
    {"NullOutputToDevNull", "-i av.mkv -f null /dev/null"},
    {"FrameChecksumsToStdout", "-i av.mkv -map 0:a -c:a pcm_s16le -f framemd5 -"},

    // ---- Stream durations, versions, the log ----
    // An encoded stream hands its source's duration to the muxer (AVI sizes its index by it).
    {"DurationHintSizesAviIndex",
     "-f rawvideo -s 352x288 -pix_fmt yuv420p -i in.yuv -c rawvideo -pix_fmt bgr24 " BITEXACT SWS_EXACT "-f avi "
     "out.avi",
     kBytes},
    // The library versions shown are those built against and loaded.
    {"VersionsOfTheLibraries", "-version", kLibLines},
    // Nothing comes before the input's description when the banner is hidden.
    {"FirstLogLineWithoutBanner", "-i av.mkv -f null -", kLog},

    // ---- Machine-readable progress ----
    {"ProgressToFile", "-progress prog.txt -i av.mkv -c:v ffv1 " BITEXACT "out.mkv", kProgress},
    {"ProgressToStdout", "-progress pipe:1 -i av.mkv -c:v ffv1 " BITEXACT "out.mkv", kProgress},
    {"ProgressToDash", "-progress - -i av.mkv -c:v ffv1 " BITEXACT "out.mkv", kProgress},

    // ---- Failing command lines ----
    {"ErrorMissingInput", "-i missing.mkv out.mkv"},
    {"ErrorUnknownEncoder", "-i av.mkv -c:v nosuch out.mkv"},
    {"ErrorUnknownFilter", "-i av.mkv -vf nosuchfilter out.mkv"},
    // The tool names an empty map here ("Stream map '' matches no streams."); roderuz names the map.
    {"ErrorMapMatchesNothing", "-i av.mkv -map 0:v:5 out.mkv", 0, "the tool prints the map as ''", 234,
     "Stream map '0:v:5' matches no streams."},
    // The tool asks on a standard input that is no terminal, takes the missing answer as a
    // no, and exits with status 0 as if it had converted.
    {"ExistingOutputKeptWithoutTerminal", "-i av.mkv -c copy old.mkv", 0,
     "the tool keeps the file but exits with status 0", 1, "File 'old.mkv' already exists. Exiting."},
    {"ErrorUnknownOption", "-i av.mkv -nosuchoption 1 out.mkv"},
    {"ErrorMissingOptionValue", "-i av.mkv -c:v"},
    // A failure while the task runs: the muxer's write error ends it (status 228, ENOSPC).
    {"ErrorWhileWriting", "-i av.mkv -map 0:v -c copy -f matroska -y /dev/full"},
    // Help and listings are the program's output.
    {"ListingOnStdout", "-pix_fmts"},
};

// ---- Running programs ----

struct TRun {
  int Status = -1;  // exit status; -1 when killed or not started
  std::string Out, Err;
};

std::vector<std::string> SplitArgs(const std::string &AText) {
  std::vector<std::string> args;
  std::string cur;
  bool quoted = false, any = false;
  for (char c : AText) {
    if (c == '\'') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any)
        args.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any)
    args.push_back(cur);
  return args;
}

// Runs AProgram with AArgs in ADir (stdin /dev/null, stdout and stderr to files beside
// ADir); a run that takes longer than a minute is killed and fails.
TRun RunProgram(const std::string &AProgram, const std::vector<std::string> &AArgs, const std::string &ADir) {
  TRun run;
  std::vector<char *> argv{const_cast<char *>(AProgram.c_str())};
  for (const std::string &a : AArgs)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // Beside the folder, so that they are not among the files the program wrote.
  std::string where = ADir;
  while (where.size() > 1 && where.back() == '/')
    where.pop_back();
  const std::string out = where + ".stdout", err = where + ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, ADir.c_str());
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, AProgram.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    run.Err = AProgram + ": cannot start: " + strerror(spawned);
    return run;
  }
  // The child's end is waited for on its process descriptor, at most a minute.
  const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  pollfd p{pidfd, POLLIN, 0};
  if (pidfd < 0 || poll(&p, 1, 60000) != 1) {
    kill(pid, SIGKILL);
    ADD_FAILURE() << AProgram << " did not end within a minute";
  }
  if (pidfd >= 0)
    close(pidfd);
  int status = 0;
  waitpid(pid, &status, 0);
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.Out = ReadFileBytes(out);
  run.Err = ReadFileBytes(err);
  return run;
}

std::string ReferenceProgram(const char *AName) { return std::string(TELVANE_REFERENCE_BINDIR) + "/" + AName; }

// The first line of a log, without the address a log context prints, which differs
// from run to run ("[in#0 @ 0x55d0c2a0]").
std::string FirstLine(const std::string &AText) {
  std::string line = AText.substr(0, AText.find('\n'));
  for (size_t at = line.find(" @ 0x"); at != std::string::npos; at = line.find(" @ 0x", at + 1)) {
    size_t end = at + 5;
    while (end < line.size() && isxdigit((unsigned char)line[end]))
      end++;
    line.replace(at + 5, end - at - 5, "...");
  }
  return line;
}

// The lines of a text that start with "lib": the library versions. The tool also shows
// libpostproc, which it links and the pack never loads.
std::string LibLines(const std::string &AText) {
  std::string lines;
  std::istringstream in(AText);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("lib", 0) == 0 && line.rfind("libpostproc", 0) != 0)
      lines += line + "\n";
  return lines;
}

// ---- What a file holds, as the reference prober sees it ----

// Keys of the prober's flat output that are no property of the media: where the file is,
// how sure the prober was of its format, and where in the file a packet lies (whole
// files are compared where the layout matters).
bool IgnoredProbeKey(const std::string &AKey) {
  return AKey == "format.filename" || AKey == "format.probe_score" ||
         (AKey.rfind("packets.", 0) == 0 && AKey.size() > 4 && AKey.compare(AKey.size() - 4, 4, ".pos") == 0);
}

// "key=value" of the flat output (with APackets, every packet with a checksum of its
// data too); empty when the prober cannot read the file.
std::map<std::string, std::string> Probe(const std::string &AFile, bool APackets) {
  std::vector<std::string> args = {"-v", "error", "-of", "flat", "-show_format", "-show_streams", "-show_chapters",
                                   "-count_frames", "-count_packets"};
  if (APackets)
    args.insert(args.end(), {"-show_packets", "-show_data_hash", "MD5"});
  args.push_back(AFile);
  const TRun run = RunProgram(ReferenceProgram("ffprobe"), args, fs::path(AFile).parent_path().string());
  std::map<std::string, std::string> fields;
  if (run.Status != 0)
    return fields;
  std::istringstream in(run.Out);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos && !IgnoredProbeKey(line.substr(0, eq)))
      fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// The first line in which two texts differ, shown from both.
std::string FirstDifferentLine(const std::string &ARef, const std::string &AOurs) {
  std::istringstream r(ARef), o(AOurs);
  std::string lr, lo;
  for (int n = 1;; n++) {
    const bool hr = bool(std::getline(r, lr)), ho = bool(std::getline(o, lo));
    if (!hr && !ho)
      return "same lines, different bytes";
    if (lr != lo || hr != ho)
      return "line " + std::to_string(n) + ": tool '" + (hr ? lr : "<end>") + "', roderuz '" + (ho ? lo : "<end>") +
             "'";
  }
}

// The -progress blocks of a text: the keys of each block, and the last block's values
// that do not depend on timing.
struct TProgress {
  std::vector<std::vector<std::string>> Keys;
  std::map<std::string, std::string> Final;
};

TProgress ParseProgress(const std::string &AText) {
  static const std::set<std::string> kTimed = {"fps", "bitrate", "speed", "stream_0_0_q", "stream_0_1_q"};
  TProgress p;
  std::vector<std::string> keys;
  std::istringstream in(AText);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos)
      continue;
    const std::string key = line.substr(0, eq);
    keys.push_back(key);
    if (kTimed.count(key) == 0)
      p.Final[key] = line.substr(eq + 1);
    if (key == "progress") {
      p.Keys.push_back(keys);
      keys.clear();
      if (line.substr(eq + 1) != "end")
        p.Final.clear();
    }
  }
  if (!keys.empty())
    p.Keys.push_back(keys);
  return p;
}

std::string Joined(const std::vector<std::string> &AParts) {
  std::string s;
  for (const std::string &p : AParts)
    s += (s.empty() ? "" : " ") + p;
  return s;
}

// ---- The rows ----

// The folder of the inputs, shared by the rows (CTest runs them in processes at once) and
// named after the recipes, so that a changed recipe makes its inputs again.
std::string InputFolder() {
  uint64_t hash = 1469598103934665603ull;
  for (const TInput &input : kInputs)
    for (const char *text : {input.Name, input.Args, input.Text ? input.Text : ""})
      for (const char *c = text; *c; c++)
        hash = (hash ^ uint8_t(*c)) * 1099511628211ull;
  return std::string(TELVANE_TEST_TMP) + "differential-inputs-" + std::to_string(hash) + "/";
}

// Makes AInput in the shared folder unless it is there: in a folder of its own, moved into
// place when complete.
void EnsureInput(const TInput &AInput) {
  const std::string shared = InputFolder();
  if (fs::exists(shared + AInput.Name))
    return;
  for (const TInput &dep : kInputs)
    if (&dep != &AInput && std::string(AInput.Args).find(dep.Name) != std::string::npos)
      EnsureInput(dep);
  fs::create_directories(shared);
  std::string work = shared + "make.XXXXXX";
  ASSERT_NE(mkdtemp(work.data()), nullptr);
  work += "/";
  if (AInput.Text) {
    std::ofstream(work + AInput.Name) << AInput.Text;
  } else {
    for (const TInput &dep : kInputs)
      if (fs::exists(shared + dep.Name))
        fs::create_symlink(shared + dep.Name, work + dep.Name);
    const TRun run =
        RunProgram(ReferenceProgram("ffmpeg"), SplitArgs(std::string("-hide_banner -nostats -v error ") + AInput.Args),
                   work);
    ASSERT_EQ(run.Status, 0) << "making input " << AInput.Name << ": " << run.Err;
  }
  fs::rename(work + AInput.Name, shared + AInput.Name);
  work.pop_back();
  for (const char *leftover : {"", ".stdout", ".stderr"})
    fs::remove_all(work + leftover);
}

// The inputs ARow names, linked into ADir.
void LinkInputs(const TRow &ARow, const std::string &ADir) {
  for (const TInput &input : kInputs)
    if (std::string(ARow.Args).find(input.Name) != std::string::npos) {
      EnsureInput(input);
      fs::create_symlink(InputFolder() + input.Name, ADir + input.Name);
    }
}

class Differential : public ::testing::TestWithParam<TRow> {};

// A row shows as its command line in test listings.
void PrintTo(const TRow &ARow, std::ostream *AOut) { *AOut << ARow.Args; }

std::vector<std::string> FilesIn(const std::string &ADir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(ADir))
    if (!e.is_symlink())
      names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_P(Differential, SameAsTheTool) {
  const TRow &row = GetParam();
  const std::string tool = ReferenceProgram("ffmpeg");
  ASSERT_TRUE(access(tool.c_str(), X_OK) == 0 && access(ReferenceProgram("ffprobe").c_str(), X_OK) == 0)
      << "the reference programs are missing from " << TELVANE_REFERENCE_BINDIR
      << ": scripts/setup builds them (FFMPEG_BINDIR); configure with -DFFMPEG_BINDIR=<their folder>";
  const std::string dir = TestTempDir();

  std::vector<std::string> args = SplitArgs(kCommon);
  if (!(row.Compare & kLog)) {
    args.push_back("-v");
    args.push_back("error");
  }
  for (const std::string &a : SplitArgs(row.Args))
    args.push_back(a);
  const std::string command = "roderuz " + Joined(args);
  const std::string roderuz = ProgramFolder() + "roderuz";

  // Each program gets its own folder, with the inputs linked into it.
  TRun runs[2];
  const std::string dirs[2] = {dir + "tool/", dir + "roderuz/"};
  const bool deliberate = row.Why != nullptr;
  for (int i = deliberate ? 1 : 0; i < 2; i++) {
    fs::create_directories(dirs[i]);
    LinkInputs(row, dirs[i]);
    if (HasFatalFailure())
      return;
    runs[i] = RunProgram(i == 0 ? tool : roderuz, args, dirs[i]);
  }
  const TRun &ref = runs[0], &ours = runs[1];

  if (deliberate) {
    EXPECT_EQ(ours.Status, row.OurStatus) << command << "\n" << ours.Err;
    EXPECT_EQ(FirstLine(ours.Err), row.OurError) << command << "\n(" << row.Why << ")";
    for (const TInput &input : kInputs)
      if (input.Text && fs::exists(dirs[1] + input.Name))
        EXPECT_EQ(ReadFileBytes(dirs[1] + input.Name), input.Text) << command << ": " << input.Name << " changed";
    return;
  }

  std::vector<std::string> diffs;
  const auto differ = [&diffs](const std::string &AWhat, const std::string &ARef, const std::string &AOurs) {
    diffs.push_back(AWhat + ": tool '" + ARef + "', roderuz '" + AOurs + "'");
  };
  // A failed command line ends with the low byte of the libraries' error code in both.
  if (ref.Status != ours.Status)
    differ("exit status", std::to_string(ref.Status), std::to_string(ours.Status));
  if (FirstLine(ref.Err) != FirstLine(ours.Err))
    differ("first error line", FirstLine(ref.Err), FirstLine(ours.Err));

  const std::vector<std::string> refFiles = FilesIn(dirs[0]), ourFiles = FilesIn(dirs[1]);
  if (refFiles != ourFiles)
    differ("files written", Joined(refFiles), Joined(ourFiles));

  // Standard output is compared as one more file when it holds something.
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> texts;
  if (row.Compare & kLibLines)
    texts.push_back({"library versions", {LibLines(ref.Out), LibLines(ours.Out)}});
  else if (!ref.Out.empty() || !ours.Out.empty())
    texts.push_back({"standard output", {ref.Out, ours.Out}});

  for (const std::string &name : refFiles) {
    if (std::find(ourFiles.begin(), ourFiles.end(), name) == ourFiles.end())
      continue;
    const std::string a = dirs[0] + name, b = dirs[1] + name;
    // Files with the same bytes hold the same media.
    const std::string bytesA = ReadFileBytes(a), bytesB = ReadFileBytes(b);
    if (bytesA == bytesB)
      continue;
    // Progress text (which the prober would read as a teletype picture).
    if ((row.Compare & kProgress) && bytesA.find("progress=") != std::string::npos) {
      texts.push_back({name, {bytesA, bytesB}});
      continue;
    }
    const bool packets = row.Compare & kPackets;
    const auto fa = Probe(a, packets);
    if (fa.empty() || (row.Compare & kBytes)) {
      texts.push_back({name, {bytesA, bytesB}});
      if (fa.empty())
        continue;
    }
    const auto fb = Probe(b, packets);
    for (const auto &[key, value] : fa) {
      const auto it = fb.find(key);
      if (it == fb.end())
        differ(name + " " + key, value, "<none>");
      else if (it->second != value)
        differ(name + " " + key, value, it->second);
    }
    for (const auto &[key, value] : fb)
      if (fa.count(key) == 0)
        differ(name + " " + key, "<none>", value);
  }

  for (const auto &[name, text] : texts) {
    if ((row.Compare & kProgress) && text.first.find("progress=") != std::string::npos) {
      const TProgress pa = ParseProgress(text.first), pb = ParseProgress(text.second);
      if (pa.Keys.empty() || pa.Keys.back().back() != "progress")
        diffs.push_back(name + ": the tool wrote no progress blocks");
      // A block written before the first video packet has no frame figures, in either
      // program: the keys used at all and the final block's keys are compared.
      const auto used = [](const TProgress &AProgress) {
        std::set<std::string> keys;
        for (const auto &block : AProgress.Keys)
          keys.insert(block.begin(), block.end());
        return Joined(std::vector<std::string>(keys.begin(), keys.end()));
      };
      if (used(pa) != used(pb))
        differ(name + " keys", used(pa), used(pb));
      if (!pa.Keys.empty() && (pb.Keys.empty() || pb.Keys.back() != pa.Keys.back()))
        differ(name + " keys of the final block", Joined(pa.Keys.back()), pb.Keys.empty() ? "" : Joined(pb.Keys.back()));
      for (const auto &[key, value] : pa.Final)
        if (pb.Final.count(key) == 0 || pb.Final.at(key) != value)
          differ(name + " final block " + key, value, pb.Final.count(key) ? pb.Final.at(key) : "<none>");
    } else if (text.first != text.second) {
      diffs.push_back(name + ": " + FirstDifferentLine(text.first, text.second));
    }
  }

  if (!diffs.empty()) {
    // The first differences tell the story; a stream that differs throughout would
    // otherwise list every packet.
    std::string all;
    for (size_t i = 0; i < diffs.size() && i < 25; i++)
      all += "\n  " + diffs[i];
    if (diffs.size() > 25)
      all += "\n  ... " + std::to_string(diffs.size() - 25) + " more";
    ADD_FAILURE() << command << all << "\ntool stderr:\n" << ref.Err << "roderuz stderr:\n" << ours.Err;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Differential, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<TRow> &AInfo) { return std::string(AInfo.param.Name); });

} // namespace
