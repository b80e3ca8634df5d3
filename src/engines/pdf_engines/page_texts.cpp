#include "pdf_ingest/internal/page_texts.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include <poppler/Annot.h>
#include <poppler/Array.h>
#include <poppler/Error.h>
#include <poppler/ErrorCodes.h>
#include <poppler/Gfx.h>
#include <poppler/GlobalParams.h>
#include <poppler/Object.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/Stream.h>
#include <poppler/TextOutputDev.h>
#include <poppler/goo/GooString.h>

#include "pdf_ingest/text_budget.hpp"

// The page is drawn here rather than by Page::displaySlice so that its content streams can be
// read through a bounded stream; the steps are displaySlice's for a text device (the content,
// then the annotations), so the text is what pdftotext prints.

namespace zorv::pdf_ingest::internal {
namespace {

// What is left to read: of the whole file, and of the page being read. Running out of content
// bytes ends the page's streams, and the lexer's look-ahead (which may have read far past the
// last operator, through white space and comments) still runs; running out of operators,
// characters or complaints stops the page at once.
class Budget {
 public:
  explicit Budget(std::size_t file_bytes)
      : file_bytes_(file_content_budget(file_bytes)), file_ops_(file_operator_budget(file_bytes)) {}

  void start_page() {
    bytes_ = std::min(kMaxPageContentBytes, file_bytes_);
    ops_ = std::min(kMaxPageOperators, file_ops_);
    chars_ = kMaxPageChars;
    errors_ = kMaxPageErrors;
    page_bytes_ = bytes_;
    page_ops_ = ops_;
    stopped_ = ops_ == 0;
  }
  void end_page() {
    file_bytes_ -= page_bytes_ - bytes_;
    file_ops_ -= page_ops_ - ops_;
  }

  // No content byte is left to read.
  bool read_out() const { return bytes_ == 0 || stopped_; }
  // One byte of content, if the page may read one more.
  bool take_byte() {
    if (read_out()) return false;
    --bytes_;
    return true;
  }
  // `n` operators were run; true once the page must stop.
  bool take_ops(std::uint64_t n) {
    ops_ -= std::min(ops_, n);
    if (ops_ == 0) stopped_ = true;
    return stopped_;
  }
  // One character shown, if the page may keep one more.
  bool take_char() {
    if (chars_ == 0) stopped_ = true;
    if (stopped_) return false;
    --chars_;
    return true;
  }
  void take_error() {
    if (errors_ > 0) --errors_;
    if (errors_ == 0) stopped_ = true;
  }

 private:
  std::uint64_t file_bytes_;
  std::uint64_t file_ops_;
  std::uint64_t bytes_ = 0;
  std::uint64_t ops_ = 0;
  std::uint64_t chars_ = 0;
  std::uint64_t errors_ = 0;
  std::uint64_t page_bytes_ = 0;
  std::uint64_t page_ops_ = 0;
  bool stopped_ = false;
};

// The budget of the page this thread is reading, for poppler's complaints about it.
thread_local Budget* reading = nullptr;

// poppler writes every complaint about a damaged file to standard error unless told otherwise;
// the caller turns a failure into an outcome of its own, so the complaints are dropped, but each
// counts against the page being read.
void complaint(ErrorCategory, Goffset, const char*) {
  if (reading) reading->take_error();
}

// poppler's global parameters, made once for the module's life (making them for each file would
// read the font configuration again each time), and its complaints sent here whoever made them.
void init_poppler() {
  static const bool once = [] {
    static const GlobalParamsIniter params(complaint);
    setErrorCallback(complaint);
    return true;
  }();
  (void)once;
}

// Gfx asks whether to stop once its count of work has grown by more than ten since it last asked
// (an operator counts one, a byte of shown text ten), so at most eleven operators have run since:
// each question counts as eleven.
constexpr std::uint64_t kOperatorsPerAbortCheck = 11;

bool abort_check(void* data) { return static_cast<Budget*>(data)->take_ops(kOperatorsPerAbortCheck); }

// A decoded content stream read through the page's budget: it ends where the budget does, so the
// lexer stops there and nothing past it is inflated. Keeps the stream it reads alive. (poppler
// does not export its FilterStream, so this is a Stream of its own.)
class BudgetedStream final : public Stream {
 public:
  BudgetedStream(Object source, Budget& budget)
      : source_(std::move(source)), str_(source_.getStream()), budget_(budget) {}

  StreamKind getKind() const override { return strWeird; }
  void reset() override { str_->reset(); }
  void close() override { str_->close(); }
  int getChar() override { return budget_.take_byte() ? str_->getChar() : EOF; }
  int lookChar() override { return budget_.read_out() ? EOF : str_->lookChar(); }
  int getUnfilteredChar() override { return str_->getUnfilteredChar(); }
  void unfilteredReset() override { str_->unfilteredReset(); }
  Goffset getPos() override { return str_->getPos(); }
  void setPos(Goffset pos, int dir) override { str_->setPos(pos, dir); }
  bool isBinary(bool last) const override { return str_->isBinary(last); }
  BaseStream* getBaseStream() override { return str_->getBaseStream(); }
  Stream* getUndecodedStream() override { return str_->getUndecodedStream(); }
  Dict* getDict() override { return str_->getDict(); }
  Object* getDictObject() override { return str_->getDictObject(); }
  Stream* getNextStream() const override { return str_; }

 private:
  Object source_;
  Stream* str_;
  Budget& budget_;
};

Object bounded_stream(Object stream, Budget& budget) {
  Stream* bounded = new BudgetedStream(std::move(stream), budget);
  return Object(bounded);  // owns it from here
}

Object budgeted(Object contents, XRef* xref, Budget& budget) {
  if (contents.isStream()) return bounded_stream(std::move(contents), budget);
  if (!contents.isArray()) return contents;
  auto* parts = new Array(xref);
  Object out(parts);
  for (int i = 0; i < contents.arrayGetLength(); ++i) {
    Object part = contents.arrayGet(i);
    parts->add(part.isStream() ? bounded_stream(std::move(part), budget) : std::move(part));
  }
  return out;
}

// The text device in poppler's reading order (neither physical layout nor raw order), whose
// characters count against the budget; characters past it are not kept.
class BudgetedText final : public TextOutputDev {
 public:
  BudgetedText(std::string& out, Budget& budget)
      : TextOutputDev(&append, &out, false, 0, false, false), budget_(budget) {}

  void drawChar(GfxState* state, double x, double y, double dx, double dy, double originX, double originY,
                CharCode c, int nBytes, const Unicode* u, int uLen) override {
    if (budget_.take_char()) TextOutputDev::drawChar(state, x, y, dx, dy, originX, originY, c, nBytes, u, uLen);
  }

 private:
  static void append(void* stream, const char* text, int len) {
    if (len > 0) static_cast<std::string*>(stream)->append(text, static_cast<std::size_t>(len));
  }
  Budget& budget_;
};

std::string page_text(PDFDoc& doc, Page& page, Budget& budget) {
  std::string text;
  budget.start_page();
  reading = &budget;
  struct Done {
    ~Done() { reading = nullptr; }
  } done;
  {
    BudgetedText out(text, budget);
    // Gfx's destructor ends the page, which writes its text.
    std::unique_ptr<Gfx> gfx(page.createGfx(&out, 72, 72, 0, false, true, -1, -1, -1, -1, false, abort_check,
                                            &budget, doc.getXRef()));
    Object contents = page.getContents();
    if (!contents.isNull()) {
      Object bounded = budgeted(std::move(contents), doc.getXRef(), budget);
      gfx->saveState();
      gfx->display(&bounded);
      gfx->restoreState();
    } else {
      out.dump();
    }
    Annots* annots = page.getAnnots();
    if (annots && !annots->getAnnots().empty()) {
      for (Annot* annot : annots->getAnnots()) annot->draw(gfx.get(), false);
      out.dump();
    }
  }
  budget.end_page();
  // A U+0000 is no text, and readers of the result take it for the end of a string.
  std::erase(text, '\0');
  return text;
}

}  // namespace

std::optional<std::vector<std::string>> page_texts(std::string_view bytes) {
  // poppler counts the length in an int.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  init_poppler();
  try {
    // The memory stream reads the caller's bytes in place; they outlive the document.
    auto* stream = new MemStream(bytes.data(), 0, static_cast<Goffset>(bytes.size()), Object(objNull));
    PDFDoc doc(stream);
    // A file locked by a password (errEncrypted) is as unreadable here as a broken one.
    if (!doc.isOk()) return std::nullopt;
    const int pages = doc.getNumPages();
    Budget budget(bytes.size());
    std::vector<std::string> texts;
    texts.reserve(pages > 0 ? static_cast<std::size_t>(pages) : 0);
    for (int i = 1; i <= pages; ++i) {
      Page* page = doc.getPage(i);
      texts.push_back(page ? page_text(doc, *page, budget) : std::string());
    }
    return texts;
  } catch (const std::exception&) {
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace zorv::pdf_ingest::internal
