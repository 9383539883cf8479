// The parts of running the program that read the same on every system.

#include "run_karvel.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace {

// Helpers that build the input bytes and the expected console text of a test, and that read back
// what a run left on disk. Images and their concatenation go to disk through write_bytes; the
// banner, table and summary pieces are joined into the text a run should print. Failures of the
// file calls become exceptions carrying errno, so fail has to be called before anything else can
// change it.
void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

} // namespace

std::vector<std::string> list_folder(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr)
        fail("opendir " + folder);
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(listing);
    // readdir promises no order, and callers compare the result with literal lists.
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        fail("open " + path);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void write_bytes(const std::string& path, const std::string& content)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    // Flushing here brings out a write error while it can still be reported; the destructor would
    // drop it silently.
    if (!file.flush())
        fail("write " + path);
}

std::string bytes(const std::string& hex)
{
    std::istringstream pairs(hex);
    std::string result;
    std::string pair;
    // Whitespace separates the bytes: "FF D8" gives two, while "FFD8" would be read as one number
    // and cut to a single byte.
    while (pairs >> pair)
        result.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
    return result;
}

std::string image_of(std::size_t length, char tag)
{
    std::string image = bytes("FF D8 FF");
    // The length counts the three opening and two closing bytes, so 100 leaves 95 of the tag. It
    // must be at least 5, or the unsigned subtraction wraps.
    image.append(length - 5, tag);
    return image + bytes("FF D9");
}

std::string concatenated(const std::vector<std::string>& images)
{
    std::string all;
    for (const std::string& image : images)
        all += image;
    return all;
}

std::string banner()
{
    return "Program KARVEL, vyhledani a vyjmuti casti souboru s priznakem obrazku JPEG\n"
           "\n"
           "    Verze: 2.0 (20060125 91648B)\n"
           "    Sireno pod licenci MIT, bez jakekoli zaruky\n"
           "\n";
}

std::string parameter_table(const std::string& fic, const std::string& foc)
{
    return "Parametry:\n"
           "nazev   vyznam                           aktualni hodnota\n"
        + std::string(72, '-') + "\n" + "fic     jmeno vstupnich souboru          " + fic + "\n"
        + "foc     referencni jmeno vystupnich      " + foc + "\n"
        + "        souboru\n"
          "\n";
}

std::string extraction_header(const std::string& fic, const std::string& foc)
{
    return banner() + parameter_table(fic, foc);
}

std::string summary(int image_count) { return "\nUlozeno snimku: " + std::to_string(image_count) + "\n"; }

void expect_only_whole_images(
    const ScratchFolder& folder, const std::vector<std::string>& images, const std::vector<std::string>& kept)
{
    for (const std::string& name : list_folder(folder.work())) {
        if (std::find(kept.begin(), kept.end(), name) != kept.end())
            continue;
        const std::size_t index = std::strtoul(name.c_str() + 3, nullptr, 10);
        // The bound on the index must hold before the image is looked up below; "out007.jpg" gives
        // 7 and so needs at least eight images.
        ASSERT_TRUE(name.size() == 10 && name.compare(0, 3, "out") == 0 && index < images.size()) << name;
        EXPECT_TRUE(read_file(folder.path(name)) == images[index]) << name << " is whole";
    }
}

std::string console_filler()
{
    std::string cut_off_starts;
    // No FF D9 occurs in these bytes, so none of the starts is closed as image_of closes one.
    for (int start = 0; start < console_filler_warnings; ++start)
        cut_off_starts += bytes("FF D8 FF 00");
    return cut_off_starts;
}

// Bisects the multiples of step, so succeeds must stay true once it turns true. With step 10,
// range 0 to 80 and success from 50, it tries 40, 60 and 50 and returns 50. The upper end is
// assumed to succeed and is returned untested if nothing below it does.
std::uint64_t least_address_space(
    std::uint64_t step, std::uint64_t least, std::uint64_t most, const std::function<bool(std::uint64_t)>& succeeds)
{
    std::uint64_t low = least / step;
    std::uint64_t high = most / step;
    while (low < high) {
        const std::uint64_t middle = (low + high) / 2;
        if (succeeds(middle * step))
            high = middle;
        else
            low = middle + 1;
    }
    return low * step;
}
