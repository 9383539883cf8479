#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "system/digest.h"
#include "system/files.h"

// Workers that write the images of a batch ahead of the loop that names them, each into a
// staged file without a name, in a slot of its own. The loop takes each image's file in
// the images' order, hands back the file once it has named it, and finishes the batch.
// The ring knows no name: what a worker writes into a file is the caller's `StagingFill`.

/// One image's staged file, and the digest of its bytes where the fill computed it.
struct StagedImage {
    StagedFile file;
    ImageDigest digest;
    bool digested = false;
};

/// Writes the image `index` of the batch into `staged`, giving up between two chunks of a
/// large image once `stopped` is set. A failure leaves `staged` holding no file.
using StagingFill = std::function<void(std::size_t index, const std::atomic<bool>& stopped, StagedImage& staged)>;

/// What a ring stages: `image_count` images of `image_bytes` bytes in all, written by
/// `fill`, with at most `most_workers` threads at once, the loop's among them, into a
/// folder whose file system reports no failure at a close (`closes_report_nothing`), or
/// may: then the loop closes each named file itself, so that a failure is told right
/// after its image.
struct StagingWork {
    StagingFill fill;
    std::size_t image_count;
    std::size_t image_bytes;
    unsigned most_workers;
    bool closes_report_nothing;
};

class StagingRing {
public:
    /// Start the workers of `work`, as many as its images keep busy and the open files
    /// that the process may still hold allow; none where that is one thread or fewer
    /// than two files.
    explicit StagingRing(StagingWork work);
    StagingRing(const StagingRing&) = delete;
    StagingRing& operator=(const StagingRing&) = delete;
    /// Stops the workers and waits for them; what they staged is discarded.
    ~StagingRing();

    /// The file staged for the image `index`, the next one in order, or nothing: without
    /// workers, once they have stopped, or when its stage failed (which stops them, so
    /// that the loop's own stage meets the disk as a run on one thread does).
    StagedImage take(std::size_t index);

    /// The image `index` was `saved`, under a name that `named` holds open (or none: it
    /// was written in place), or not, which stops the workers and discards every file
    /// written after it. The named file is closed here without workers or where a close
    /// may report a failure, else by the worker that takes its slot next. Returns false when a close has reported a
    /// failure since the last call.
    bool hand_back(std::size_t index, bool saved, StagedFile&& named);

    /// Stop the workers, wait for them and close every file handed back. Returns false
    /// when a close reported a failure.
    bool finish();

    /// What the loop shares with the workers, known to the ring's source alone.
    struct Shared;

private:
    std::unique_ptr<Shared> shared_;
};
