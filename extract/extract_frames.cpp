#include "extract_frames.h"

#include <cstdio>
#include <cstring>

#include "console.h"
#include "input_block.h"
#include "interrupts.h"
#include "load_file.h"
#include "save_frame.h"
#include "scan_frames.h"

namespace {

// Saves every image of the loaded input in turn. Stops saving, and printing, as soon as
// an interrupt has arrived, so that it takes effect between two whole images. Returns
// 0, or -1 when any error line was printed.
std::int32_t save_all_frames(const unsigned char* input_data, std::int32_t input_size, std::int32_t& image_count,
    FileName& foc, OutputNames& names, const HeldInterrupts& held, bool& interrupted)
{
    std::int32_t status = 0;
    scan_frames(
        input_data, input_size,
        [&](std::int32_t start, std::int32_t length) {
            interrupted = interrupted || interrupt_arrived(held);
            if (!interrupted && save_frame(image_count, foc, input_data + start, length, names) < 0)
                status = -1;
        },
        [&](std::int32_t, std::int32_t) {
            if (!interrupted)
                write_line("Varovani: nalezen fragment JPEG bez paticky");
        });
    return status;
}

} // namespace

std::int32_t extract_frames(const FileName& fic, FileName& foc)
{
    HeldInterrupts held;
    hold_interrupts(held);

    std::int32_t image_count = 0;
    unsigned char* input_data = nullptr;
    std::int32_t input_size = 0;
    FileFacts input_file;
    std::int32_t status = -1;
    bool interrupted = false;

    if (load_file(fic, &input_data, &input_size, &input_file) >= 0) {
        OutputNames names;
        std::strcpy(names.reference_name, foc);
        names.sequence = NameSequence::open;
        names.input = protect_input(input_file);
        status = save_all_frames(input_data, input_size, image_count, foc, names, held, interrupted);
        release_input_block(input_data);
    }

    interrupted = interrupted || interrupt_arrived(held);
    if (!interrupted)
        std::printf("\nUlozeno snimku: %li\n", static_cast<long>(image_count));
    release_interrupts(held);
    return status;
}
