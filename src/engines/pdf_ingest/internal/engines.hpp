#pragma once
// The PDF engines, poppler-cpp (page texts) and qpdf (page images), with the libraries they bring
// (NSS, FreeType, fontconfig, the image codecs), live in a module of their own beside the program,
// opened on the first PDF: the program starts without them. These are the module's file name
// and its two entry points (extern "C", so that they are found by name). This header keeps to
// C++17, as the qpdf adapter does.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pdf_ingest/internal/page_images.hpp"

namespace zorv::pdf_ingest::internal {

inline constexpr const char* kEnginesModule = "libzorv_pdf_engines.so";
inline constexpr const char* kPageTextsEntry = "zorv_pdf_page_texts";
inline constexpr const char* kLiftPageImagesEntry = "zorv_pdf_lift_page_images";

// page_texts: false for its nothing, else the texts in `out`.
using PageTextsEntry = bool (*)(const char* data, std::size_t size, std::vector<std::string>* out);
// lift_page_images: the skip reasons in `out`.
using LiftPageImagesEntry = void (*)(const char* data, std::size_t size,
                                     const std::vector<std::uint32_t>* pages,
                                     const FinishImage* finish, std::vector<ImageSkipReason>* out);

}  // namespace zorv::pdf_ingest::internal
