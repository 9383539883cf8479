#include "extract_frames.h"

#include <cstdio>
#include <cstring>

#include "console.h"
#include "input_block.h"
#include "load_file.h"
#include "save_frame.h"
#include "scan_frames.h"

std::int32_t extract_frames(const FileName& fic, FileName& foc)
{
    std::int32_t image_count = 0;
    unsigned char* input_data = nullptr;
    std::int32_t input_size = 0;
    FileIdentity input_file;
    std::int32_t status = 0;

    if (load_file(fic, &input_data, &input_size, &input_file) < 0) {
        status = -1;
    } else {
        FileName reference_name;
        std::strcpy(reference_name, foc);
        NameSequence sequence = NameSequence::open;
        scan_frames(
            input_data, input_size,
            [&](std::int32_t start, std::int32_t length) {
                if (save_frame(image_count, foc, input_data + start, length, reference_name, sequence, input_file) < 0)
                    status = -1;
            },
            [](std::int32_t, std::int32_t) { write_line("Varovani: nalezen fragment JPEG bez paticky"); });
        release_input_block(input_data);
    }

    std::printf("\nUlozeno snimku: %li\n", static_cast<long>(image_count));
    return status;
}
