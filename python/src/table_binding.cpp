/*
 * CSV and TSV tables for the command line: the points read from two columns,
 * and the same table written again with a label column appended.
 *
 * Both walk the file in large blocks through one tokenizer. A block holds
 * whole records and the start of an unfinished one; that start (at most a
 * line's limit) moves to the front of the buffer and the next block is read
 * behind it, so memory never follows the file's or a line's length:
 *
 *     buffer: [ carried record start | block read from the file        ]
 *               <= kMaxLine + 1        kBlock
 *
 * Quoting is CSV's: a field that opens with a quote runs to the next lone
 * quote, doubled quotes stand for one, and delimiters and line ends inside
 * are text. Lines end with LF or CRLF. With a space as the delimiter, runs
 * of spaces separate fields and spaces at either end of a line are ignored.
 *
 * Reading: the record's x and y fields are parsed as integers (signed
 * 32-bit), or, when decimals are allowed, as doubles once any value needs
 * one (a decimal, an exponent, an integer beyond 32 bits). The rows live in
 * an anonymous mapping that grows by remapping, so the peak is the final
 * array, not old and new side by side, and numpy takes it without a copy.
 *
 * Writing: each data record is copied as it stands with the delimiter and
 * its label before the line end; when the output's delimiter differs, the
 * fields are written one by one, quoted where the new delimiter needs it.
 *
 * Failures come back as (kind, line, which field, text) for the Python side
 * to word; a bad value never throws from the loops.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

namespace py = pybind11;

namespace {

/* The longest line taken, line end excluded; one more is refused. */
constexpr size_t kMaxLine = size_t{1} << 20;
/* Bytes read at a time; the progress bar and Ctrl-C are looked at once a block. */
constexpr size_t kBlock = size_t{4} << 20;
/* Enough of a field or line to show in a message. */
constexpr size_t kShown = 200;

/* What went wrong, for the Python side's messages. */
enum failure : int {
    kNotNumber = 1,  /* a value is not an integer (or a number, when decimals are taken) */
    kOutOfRange = 2, /* an integer beyond 32 bits, or a number beyond a double */
    kFieldCount = 3, /* a line with another number of fields than the header */
    kLineTooLong = 4,
    kOpenQuote = 5,  /* a quoted field still open at the end of the file */
    kChanged = 6,    /* the writer found other lines than the reader did */
    kReadError = 7,  /* errno in the field slot */
};

struct field {
    const char *begin, *end; /* raw bytes, quotes included, the delimiter and line end not */
    bool quoted;
};

struct record {
    const char *begin, *content_end, *end; /* content_end: before "\r\n" or "\n"; end: after it */
    int64_t newlines;                        /* line ends within and at the end of the record */
    int32_t fields;
    bool blank;
};

enum class scan { done, incomplete, open_quote };

class tokenizer {
public:
    explicit tokenizer(char delimiter) : delimiter_(delimiter), spaces_(delimiter == ' ')
    {
        stop_[static_cast<unsigned char>('\n')] = true;
        stop_[static_cast<unsigned char>(delimiter)] = true;
    }

    char delimiter() const { return delimiter_; }

    /*
     * One record from p. on_field(index, field) sees each field. @return done
     * (r filled), incomplete (the block ends first and more may follow), or
     * open_quote (the file ends inside a quoted field).
     */
    template <class OnField>
    scan next(const char *p, const char *end, bool eof, record &r, OnField &&on_field) const
    {
        r.begin = p;
        r.newlines = 0;
        int32_t n = 0;
        bool blank = true;
        const char *q = p;
        for (;;) {
            if (spaces_) {
                while (q < end && *q == ' ')
                    ++q;
                /* Spaces before the line end close the record, not a field. */
                const char *e = q < end && *q == '\r' ? q + 1 : q;
                if (e == end && !eof)
                    return scan::incomplete;
                if (e == end || *e == '\n')
                    return close(r, q, e, end, n, blank);
            }
            field f{q, q, false};
            if (q < end && *q == '"') {
                f.quoted = true;
                blank = false;
                ++q;
                for (;;) {
                    const void *hit = std::memchr(q, '"', static_cast<size_t>(end - q));
                    if (hit == nullptr)
                        return eof ? scan::open_quote : scan::incomplete;
                    const char *quote = static_cast<const char *>(hit);
                    r.newlines += std::count(q, quote, '\n');
                    q = quote + 1;
                    if (q == end && !eof)
                        return scan::incomplete;
                    if (q == end || *q != '"')
                        break;
                    ++q;
                }
            }
            while (q < end && !stop_[static_cast<unsigned char>(*q)])
                ++q;
            if (q == end && !eof)
                return scan::incomplete;
            f.end = q;
            bool last = q == end || *q == '\n';
            const char *content_end = q;
            if (last && q > f.begin && q[-1] == '\r') {
                --f.end;
                --content_end;
            }
            if (blank && n == 0 && (!last || !whitespace(f.begin, f.end)))
                blank = false;
            on_field(n, f);
            ++n;
            if (last)
                return close(r, content_end, q, end, n, blank);
            ++q;
        }
    }

    /* The bytes of a field as CSV reads them: quotes taken off, doubled ones halved. */
    static std::string text(const field &f, size_t limit)
    {
        std::string out;
        const char *q = f.begin;
        if (f.quoted) {
            ++q;
            while (q < f.end && out.size() < limit) {
                if (*q == '"') {
                    if (q + 1 < f.end && q[1] == '"') {
                        out += '"';
                        q += 2;
                    } else {
                        ++q;
                        break; /* the closing quote; what follows is text too */
                    }
                } else {
                    out += *q++;
                }
            }
        }
        while (q < f.end && out.size() < limit)
            out += *q++;
        return out;
    }

    static bool whitespace(const char *b, const char *e)
    {
        return std::all_of(b, e, [](char c) { return c == ' ' || c == '\t'; });
    }

private:
    /* e: at the '\n' (or the end of the file), content_end before any '\r'. */
    static scan close(record &r, const char *content_end, const char *e, const char *end, int32_t n, bool blank)
    {
        r.content_end = content_end;
        r.end = e < end ? e + 1 : e;
        if (e < end)
            r.newlines++;
        r.fields = n;
        r.blank = blank;
        return scan::done;
    }

    char delimiter_;
    bool spaces_;
    bool stop_[256] = {};
};

/* A parsed coordinate. */
enum class value_kind { integer, real, big, bad };

struct value {
    value_kind kind;
    int64_t i;
    double d;
};

/*
 * A coordinate: an integer ([+-]digits), or a decimal with an optional
 * exponent; spaces and tabs around it are allowed. Only digits, signs, one
 * point and an exponent: no hex, inf or nan, so a value means what it shows.
 */
value parse_value(const char *b, const char *e)
{
    while (b < e && (*b == ' ' || *b == '\t'))
        ++b;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t'))
        --e;
    const char *start = b;
    bool negative = false;
    if (b < e && (*b == '+' || *b == '-')) {
        negative = *b == '-';
        ++b;
    }
    const char *digits = b;
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; b < e && *b >= '0' && *b <= '9'; ++b) {
        auto d = static_cast<uint64_t>(*b - '0');
        if (magnitude > (UINT64_MAX - d) / 10)
            overflow = true;
        else
            magnitude = magnitude * 10 + d;
    }
    size_t whole = static_cast<size_t>(b - digits);
    if (b == e && whole > 0) {
        /* Beyond int64 counts as big, as does anything beyond int32 later. */
        if (overflow || magnitude > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) {
            double d = 0;
            std::from_chars(*start == '+' ? start + 1 : start, e, d);
            return {value_kind::big, 0, d};
        }
        int64_t v = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
        return {value_kind::integer, v, 0};
    }
    size_t fraction = 0;
    if (b < e && *b == '.') {
        ++b;
        const char *f = b;
        while (b < e && *b >= '0' && *b <= '9')
            ++b;
        fraction = static_cast<size_t>(b - f);
    }
    if (whole + fraction == 0)
        return {value_kind::bad, 0, 0};
    if (b < e && (*b == 'e' || *b == 'E')) {
        ++b;
        if (b < e && (*b == '+' || *b == '-'))
            ++b;
        const char *x = b;
        while (b < e && *b >= '0' && *b <= '9')
            ++b;
        if (b == x)
            return {value_kind::bad, 0, 0};
    }
    if (b != e)
        return {value_kind::bad, 0, 0};
    /* from_chars takes no '+'; the syntax is checked, so it reads all of it or overflows. */
    if (*start == '+')
        ++start;
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, e, d);
    if (ec != std::errc() || ptr != e || !std::isfinite(d))
        return {value_kind::real, 0, HUGE_VAL};
    return {value_kind::real, 0, d};
}

/*
 * Anonymous pages that grow by remapping: no copy and no second array at the
 * peak. Elsewhere than Linux, realloc.
 */
class row_pages {
public:
    row_pages() = default;
    row_pages(const row_pages &) = delete;
    row_pages &operator=(const row_pages &) = delete;
    ~row_pages() { unmap(base_, capacity_); }

    char *data() const { return static_cast<char *>(base_); }
    size_t capacity() const { return capacity_; }

    /* @return false when the memory is not there. */
    bool grow(size_t bytes)
    {
        if (bytes <= capacity_)
            return true;
        size_t want = std::max({bytes, capacity_ * 2, size_t{1} << 20});
        void *p = remap(base_, capacity_, want);
        if (p == nullptr)
            return false;
        base_ = p;
        capacity_ = want;
        return true;
    }

    /* Gives up the pages, cut to bytes, to a numpy array that frees them. */
    py::array release_as(py::dtype dtype, size_t rows)
    {
        size_t bytes = rows * static_cast<size_t>(dtype.itemsize()) * 2;
        if (bytes == 0)
            return py::array(dtype, std::vector<py::ssize_t>{0, 2});
        void *p = remap(base_, capacity_, bytes);
        if (p != nullptr) {
            base_ = p;
            capacity_ = bytes;
        }
        auto *held = new pages{base_, capacity_};
        base_ = nullptr;
        capacity_ = 0;
        py::capsule owner(held, [](void *h) {
            auto *pg = static_cast<pages *>(h);
            unmap(pg->base, pg->capacity);
            delete pg;
        });
        return py::array(dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows), 2},
                         std::vector<py::ssize_t>{dtype.itemsize() * 2, dtype.itemsize()}, held->base, owner);
    }

private:
    struct pages {
        void *base;
        size_t capacity;
    };

    static void *remap(void *base, size_t old_bytes, size_t new_bytes)
    {
#ifdef __linux__
        void *p = base == nullptr
                      ? mmap(nullptr, new_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      : mremap(base, old_bytes, new_bytes, MREMAP_MAYMOVE);
        return p == MAP_FAILED ? nullptr : p;
#else
        (void)old_bytes;
        return std::realloc(base, new_bytes);
#endif
    }

    static void unmap(void *base, size_t bytes)
    {
        if (base == nullptr)
            return;
#ifdef __linux__
        munmap(base, bytes);
#else
        (void)bytes;
        std::free(base);
#endif
    }

    void *base_ = nullptr;
    size_t capacity_ = 0;
};

/* A refusal as the Python side takes it: (kind, line, field index or errno, text). */
py::tuple failure_of(int kind, int64_t line, int64_t which, const std::string &text)
{
    return py::make_tuple(kind, line, which, py::bytes(text));
}

struct failure_info {
    int kind = 0;
    int64_t line = 0;
    int64_t which = 0;
    std::string text;
};

/*
 * Reads the file in blocks and hands each record to on_record(record,
 * line) (line: the record's first). Blocks are reported to progress(bytes
 * done) with the GIL held; Ctrl-C stops there. @return false with f filled
 * on a read error, a line beyond the limit, an open quote or on_record's
 * refusal (it returns false and fills f).
 */
template <class OnField, class OnRecord>
bool walk(int fd, int64_t offset, int64_t first_line, const tokenizer &tok, const py::object &progress,
          failure_info &f, OnField &&on_field, OnRecord &&on_record)
{
    const size_t capacity = kMaxLine + 1 + kBlock;
    std::unique_ptr<char[]> buffer(new char[capacity]);
    char *buf = buffer.get();
    size_t have = 0;
    bool eof = false;
    int64_t line = first_line;
    int64_t done = offset;
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        f = {kReadError, line, errno, {}};
        return false;
    }
    for (;;) {
        while (!eof && have < capacity) {
            ssize_t got = read(fd, buf + have, capacity - have);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                f = {kReadError, line, errno, {}};
                return false;
            }
            eof = got == 0;
            have += static_cast<size_t>(got);
        }
        const char *p = buf, *end = buf + have;
        while (p < end) {
            record r;
            scan s = tok.next(p, end, eof, r, on_field);
            if (s == scan::incomplete)
                break;
            if (s == scan::open_quote) {
                f = {kOpenQuote, line, 0, {}};
                return false;
            }
            if (static_cast<size_t>(r.content_end - r.begin) > kMaxLine) {
                f = {kLineTooLong, line, 0, {}};
                return false;
            }
            if (!on_record(r, line))
                return false;
            line += r.newlines;
            p = r.end;
        }
        size_t rest = static_cast<size_t>(end - p);
        /* An unfinished record longer than a line may be, with room for its '\r': refused now. */
        if (rest > kMaxLine + 1) {
            f = {kLineTooLong, line, 0, {}};
            return false;
        }
        done += static_cast<int64_t>(have - rest);
        {
            py::gil_scoped_acquire hold;
            if (PyErr_CheckSignals() != 0)
                throw py::error_already_set();
            if (!progress.is_none())
                progress(done);
        }
        if (eof)
            return true;
        std::memmove(buf, p, rest);
        have = rest;
    }
}

/*
 * The points of columns xi and yi of the data records of an open file, read
 * from offset (past the header), line numbers counted from first_line.
 * decimals: whether doubles are taken. @return (points, None): int32 or
 * float64 of shape (n, 2); or (None, (kind, line, field, text)).
 */
py::tuple read_points(int fd, int64_t offset, int64_t first_line, const std::string &delimiter,
                      int32_t columns, int32_t xi, int32_t yi, bool decimals, const py::object &progress)
{
    if (delimiter.size() != 1 || columns < 1 || xi < 0 || yi < 0 || xi >= columns || yi >= columns)
        throw py::value_error("internal: read_points takes one delimiter byte and columns within the header");
    tokenizer tok(delimiter[0]);
    row_pages rows;
    size_t n = 0;
    bool real = false;
    field fx{}, fy{};
    failure_info f;

    auto on_field = [&](int32_t k, const field &fl) {
        if (k == xi)
            fx = fl;
        if (k == yi)
            fy = fl;
    };
    /* Every row so far, as doubles in place: back to front, each pair read before it is overwritten. */
    auto to_real = [&]() {
        if (!rows.grow(std::max(n, size_t{1}) * 2 * sizeof(double)))
            throw std::bad_alloc();
        auto *ints = reinterpret_cast<int32_t *>(rows.data());
        auto *reals = reinterpret_cast<double *>(rows.data());
        for (size_t i = n; i-- > 0;) {
            int32_t x = ints[2 * i], y = ints[2 * i + 1];
            reals[2 * i] = x;
            reals[2 * i + 1] = y;
        }
        real = true;
    };
    auto on_record = [&](const record &r, int64_t line) {
        if (r.blank)
            return true;
        if (r.fields != columns) {
            size_t shown = std::min(static_cast<size_t>(r.content_end - r.begin), kShown);
            f = {kFieldCount, line, r.fields, std::string(r.begin, shown)};
            return false;
        }
        value v[2] = {};
        const field *fields[2] = {&fx, &fy};
        for (int k = 0; k < 2; k++) {
            const field &fl = *fields[k];
            if (fl.quoted) {
                std::string t = tokenizer::text(fl, kShown);
                v[k] = parse_value(t.data(), t.data() + t.size());
            } else {
                v[k] = parse_value(fl.begin, fl.end);
            }
            if (v[k].kind == value_kind::integer && v[k].i >= INT32_MIN && v[k].i <= INT32_MAX)
                continue;
            if (decimals && v[k].kind == value_kind::integer)
                v[k] = {value_kind::real, 0, static_cast<double>(v[k].i)};
            else if (decimals && v[k].kind == value_kind::big)
                v[k].kind = value_kind::real;
            /* Beyond int32 the density grouping converts to doubles anyway; a double it is. */
            if (decimals && v[k].kind == value_kind::real && std::isfinite(v[k].d))
                continue;
            bool not_number = v[k].kind == value_kind::bad || (v[k].kind == value_kind::real && !decimals);
            f = {not_number ? kNotNumber : kOutOfRange, line, k, tokenizer::text(fl, kShown)};
            return false;
        }
        if (!real && (v[0].kind == value_kind::real || v[1].kind == value_kind::real))
            to_real();
        if (real) {
            if (!rows.grow((n + 1) * 2 * sizeof(double)))
                throw std::bad_alloc();
            auto *out = reinterpret_cast<double *>(rows.data()) + 2 * n;
            out[0] = v[0].kind == value_kind::real ? v[0].d : static_cast<double>(v[0].i);
            out[1] = v[1].kind == value_kind::real ? v[1].d : static_cast<double>(v[1].i);
        } else {
            if (!rows.grow((n + 1) * 2 * sizeof(int32_t)))
                throw std::bad_alloc();
            auto *out = reinterpret_cast<int32_t *>(rows.data()) + 2 * n;
            out[0] = static_cast<int32_t>(v[0].i);
            out[1] = static_cast<int32_t>(v[1].i);
        }
        n++;
        return true;
    };

    bool ok = false;
    {
        py::gil_scoped_release free_threads;
        ok = walk(fd, offset, first_line, tok, progress, f, on_field, on_record);
    }
    if (!ok)
        return py::make_tuple(py::none(), failure_of(f.kind, f.line, f.which, f.text));
    py::array points = real ? rows.release_as(py::dtype::of<double>(), n) : rows.release_as(py::dtype::of<int32_t>(), n);
    return py::make_tuple(points, py::none());
}

/* Output gathered in blocks and handed to write(memoryview) with the GIL held. */
class block_writer {
public:
    explicit block_writer(const py::object &write) : write_(write) { out_.reserve(kBlock + kMaxLine * 2); }

    void put(const char *b, const char *e) { out_.insert(out_.end(), b, e); }
    void put(char c) { out_.push_back(c); }
    size_t size() const { return out_.size(); }

    void put_int(int32_t v)
    {
        char digits[16];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
        (void)ec; /* 16 bytes hold any int32 */
        put(digits, end);
    }

    /* Called without the GIL; takes it only when a block is full. */
    void maybe_flush()
    {
        if (out_.size() >= kBlock)
            flush();
    }

    void flush()
    {
        if (out_.empty())
            return;
        py::gil_scoped_acquire hold;
        py::memoryview view = py::memoryview::from_memory(out_.data(), static_cast<py::ssize_t>(out_.size()), true);
        write_(view);
        /* The writer may not keep the view: the bytes under it are reused. */
        view.attr("release")();
        out_.clear();
    }

private:
    const py::object &write_;
    std::vector<char> out_;
};

/*
 * The table of an open file again: head (what comes before offset, the
 * header with its label column), then every line from offset as it was,
 * with out_delimiter and a label appended to each data record. Blank lines
 * are kept as they are. write(memoryview) takes the output, progress(bytes
 * read) the progress. @return None, or (kind,
 * line, 0, text) when the file does not hold the records it held when read.
 */
py::object write_labelled(int fd, int64_t offset, int64_t first_line, const std::string &in_delimiter,
                          const std::string &out_delimiter, const std::string &head,
                          const py::array_t<int32_t, py::array::c_style> &labels,
                          const py::object &write, const py::object &progress)
{
    if (in_delimiter.size() != 1 || out_delimiter.size() != 1 || labels.ndim() != 1)
        throw py::value_error("internal: write_labelled takes one-byte delimiters and a 1-D label array");
    tokenizer tok(in_delimiter[0]);
    const char out = out_delimiter[0];
    const bool same = out == in_delimiter[0];
    const int32_t *lab = labels.data();
    const auto count = static_cast<size_t>(labels.shape(0));
    size_t k = 0;
    /* A last line without its line end gets the header's. */
    const char *eol = head.size() >= 2 && head.compare(head.size() - 2, 2, "\r\n") == 0 ? "\r\n" : "\n";
    std::vector<field> fields;
    failure_info f;
    block_writer sink(write);

    auto on_field = [&](int32_t, const field &fl) {
        if (!same)
            fields.push_back(fl);
    };
    auto put_fields = [&](const record &r) {
        if (same) {
            sink.put(r.begin, r.content_end);
            return;
        }
        for (size_t i = 0; i < fields.size(); i++) {
            const field &fl = fields[i];
            if (i > 0)
                sink.put(out);
            bool needs_quotes = !fl.quoted && std::any_of(fl.begin, fl.end, [out](char c) {
                return c == out || c == '"' || c == '\r' || c == '\n';
            });
            if (!needs_quotes) {
                sink.put(fl.begin, fl.end);
                continue;
            }
            sink.put('"');
            for (const char *c = fl.begin; c < fl.end; ++c) {
                if (*c == '"')
                    sink.put('"');
                sink.put(*c);
            }
            sink.put('"');
        }
    };
    auto on_record = [&](const record &r, int64_t line) {
        if (r.content_end < r.end)
            eol = r.content_end[0] == '\r' ? "\r\n" : "\n";
        if (r.blank) {
            sink.put(r.begin, r.end);
        } else {
            put_fields(r);
            sink.put(out);
            if (k == count) {
                f = {kChanged, line, 0, {}};
                return false;
            }
            sink.put_int(lab[k++]);
            if (r.content_end < r.end)
                sink.put(r.content_end, r.end);
            else
                sink.put(eol, eol + std::strlen(eol));
        }
        fields.clear();
        sink.maybe_flush();
        return true;
    };

    bool ok = false;
    {
        py::gil_scoped_release free_threads;
        sink.put(head.data(), head.data() + head.size());
        ok = walk(fd, offset, first_line, tok, progress, f, on_field, on_record);
        if (ok && k != count) {
            f = {kChanged, 0, 0, {}};
            ok = false;
        }
        if (ok)
            sink.flush();
    }
    if (!ok)
        return failure_of(f.kind, f.line, f.which, f.text);
    return py::none();
}

/*
 * Points and labels as a table of three columns, for input that was not a
 * table: head (the header line), then "x<d>y<d>label\n" a row; doubles in
 * their shortest form that reads back the same. progress(rows written) once
 * a block. @return nothing; write's errors propagate.
 */
void write_points_labelled(const py::array &points, const py::array_t<int32_t, py::array::c_style> &labels,
                           const std::string &delimiter, const std::string &head, const py::object &write,
                           const py::object &progress)
{
    bool is_int = py::isinstance<py::array_t<int32_t, py::array::c_style>>(points);
    bool is_real = py::isinstance<py::array_t<double, py::array::c_style>>(points);
    if ((!is_int && !is_real) || !(points.flags() & py::array::c_style) || points.ndim() != 2 ||
        points.shape(1) != 2 || labels.ndim() != 1 || labels.shape(0) != points.shape(0) || delimiter.size() != 1)
        throw py::type_error("internal: points must be C-contiguous int32 or float64 (n, 2), one label a point");
    const auto n = static_cast<size_t>(points.shape(0));
    const void *data = points.data();
    const int32_t *lab = labels.data();
    const char d = delimiter[0];
    block_writer sink(write);
    py::gil_scoped_release free_threads;
    sink.put(head.data(), head.data() + head.size());
    char digits[32]; /* the longest double, "-1.2345678901234567e-308", fits */
    auto put_real = [&](double v) {
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
        (void)ec;
        sink.put(digits, end);
    };
    for (size_t i = 0; i < n; i++) {
        if (is_int) {
            sink.put_int(static_cast<const int32_t *>(data)[2 * i]);
            sink.put(d);
            sink.put_int(static_cast<const int32_t *>(data)[2 * i + 1]);
        } else {
            put_real(static_cast<const double *>(data)[2 * i]);
            sink.put(d);
            put_real(static_cast<const double *>(data)[2 * i + 1]);
        }
        sink.put(d);
        sink.put_int(lab[i]);
        sink.put('\n');
        if (sink.size() >= kBlock) {
            sink.flush();
            py::gil_scoped_acquire hold;
            if (PyErr_CheckSignals() != 0)
                throw py::error_already_set();
            if (!progress.is_none())
                progress(i + 1);
        }
    }
    sink.flush();
}

} // namespace

/* Adds the table entries to the compiled module. */
void register_table(py::module_ &m);
void register_table(py::module_ &m)
{
    m.attr("TABLE_MAX_LINE") = py::int_(kMaxLine);
    m.attr("TABLE_NOT_NUMBER") = py::int_(static_cast<int>(kNotNumber));
    m.attr("TABLE_OUT_OF_RANGE") = py::int_(static_cast<int>(kOutOfRange));
    m.attr("TABLE_FIELD_COUNT") = py::int_(static_cast<int>(kFieldCount));
    m.attr("TABLE_LINE_TOO_LONG") = py::int_(static_cast<int>(kLineTooLong));
    m.attr("TABLE_OPEN_QUOTE") = py::int_(static_cast<int>(kOpenQuote));
    m.attr("TABLE_CHANGED") = py::int_(static_cast<int>(kChanged));
    m.attr("TABLE_READ_ERROR") = py::int_(static_cast<int>(kReadError));
    m.def("read_table_points", &read_points, py::arg("fd"), py::arg("offset"), py::arg("first_line"),
          py::arg("delimiter"), py::arg("columns"), py::arg("x"), py::arg("y"),
          py::arg("decimals"), py::arg("progress"));
    m.def("write_labelled_table", &write_labelled, py::arg("fd"), py::arg("offset"), py::arg("first_line"),
          py::arg("delimiter"), py::arg("out_delimiter"), py::arg("head"), py::arg("labels"), py::arg("write"),
          py::arg("progress"));
    m.def("write_points_labelled", &write_points_labelled, py::arg("points"), py::arg("labels"),
          py::arg("delimiter"), py::arg("head"), py::arg("write"), py::arg("progress"));
}
