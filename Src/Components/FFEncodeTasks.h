// The encoder component's task object and task list (see FFEncode.h): the component's
// own parts that reach into the engine. Not installed: an application uses the component
// through FFEncode.h; the programs and tests that look into a task's engine state include
// this header too.
// Threads and ownership: as told for each class below and in FFEncode.h.
#pragma once

#include "FFDecode.h"
#include "FFEncode.h"
#include "FFmpeg.h"

#include <functional>
#include <memory>
#include <vector>

// The task object the component creates. Its decoder components (one per input file,
// made on first use and owned) describe the task's opened inputs while the task holds
// them; the task's thread detaches them when the task closes its inputs.
class TFFmpeg : public TCustomFFmpeg {
public:
  explicit TFFmpeg(TFFBaseComponent *AParent) : FParent(AParent) {}
  // Ends a run first, so that no task thread detaches a decoder while they go.
  ~TFFmpeg() override;
  std::string ClassName() const override { return "TFFmpeg"; }
  TFFBaseComponent *Parent() const { return FParent; }
  // The decoder component of input file AFileIndex (made on first use; none for a
  // negative index). Use it while the task does not run.
  TRIRovider *GetDecoder(int AFileIndex);
  // The number of input (AOutput false) or output files, and the URL of one ("" for an
  // index out of range), while the task holds them: the opened files' own, or what a
  // task that runs elsewhere was told of its files.
  virtual int FileCount(bool AOutput) const;
  virtual std::string FileUrl(bool AOutput, int AIndex) const;

protected:
  void InputsClosing() override;

private:
  TFFBaseComponent *const FParent; // the owning component, not owned
  std::vector<std::unique_ptr<TRIRovider>> FDecoders;
};

// The task list. Slots keep their place; a slot is empty once its task was released.
// Every operation takes the list's lock, which is never held while a task waits or an
// event runs. Each task's FLogTaskIndex follows its place in the list.
class TFFmpegList {
public:
  TFFmpegList() = default;
  TFFmpegList(const TFFmpegList &) = delete;
  TFFmpegList &operator=(const TFFmpegList &) = delete;
  ~TFFmpegList() { Clear(); }

  int Add(std::unique_ptr<TFFmpeg> ATask);
  // Frees every task (each after its run has ended), then empties the list.
  void Clear();
  // Frees the task (after its run has ended) and removes its slot.
  void Delete(int AIndex);
  void Exchange(int AIndex1, int AIndex2);
  // The task in the slot; none for an empty slot or an index out of range.
  TFFmpeg *Get(int AIndex) const;
  // Takes the task out of its slot, which stays empty; none when there is none.
  std::unique_ptr<TFFmpeg> Release(int AIndex);
  int IndexOf(const TCustomFFmpeg *ATask) const;
  int Count() const;
  int AssignedCount() const;
  // Calls AProc for each task in list order (empty slots skipped) with the lock held;
  // AProc must not wait for a task.
  void ForEach(const std::function<void(int AIndex, TFFmpeg &ATask)> &AProc) const;

private:
  void Reindex() REQUIRES(FLock);
  mutable TMutex FLock;
  std::vector<std::unique_ptr<TFFmpeg>> FList GUARDED_BY(FLock);
};
