// Method arguments to native values: data_in to an entry (the plain-table
// path and the general one), counts, and argument binding. Why:
// docs/design.md, "The plain-table path", "Text that is not ASCII" and
// "Plain data, read as it stands".

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "boundary/conversion.hpp"
#include "boundary/borrow.hpp"
#include "boundary/errors.hpp"
#include "boundary/object_lock.hpp"
#include "boundary/panic.hpp"
#include "store/packed_entry.hpp"

// data_in to an Entry. Every row is read through a reference of its own,
// what the conversion obtains waits in the call's Temporaries, plain lists,
// tuples and text are read in place, and every step that may run Python code
// is marked on the call's borrows (RunningPythonScope); why: docs/design.md,
// "Temporaries and finalizers" and "Objects' own locks".

namespace lorvex {
namespace {

// Which sequences and iterators run no Python code, decided by type: the
// interpreter's own, subclasses that keep their slots, and array.array, but
// not a deque (design note, "Marks of Python code"). Anything else is marked
// as running Python code; with the interpreter lock nothing is.
bool is_module_type(PyTypeObject* type, const char* name) noexcept {
#ifdef Py_TPFLAGS_IMMUTABLETYPE
    // A class statement never makes an immutable type, whatever its name.
    return PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE) && std::strcmp(type->tp_name, name) == 0;
#else
    (void)type;
    (void)name;
    return false;
#endif
}

bool native_array(PyObject* object) noexcept { return is_module_type(Py_TYPE(object), "array.array"); }

bool native_length(PyObject* object) noexcept {
    if constexpr (!free_threaded) return true;
    const PySequenceMethods* const methods = Py_TYPE(object)->tp_as_sequence;
    const lenfunc length = methods != nullptr ? methods->sq_length : nullptr;
    return length == nullptr || length == PyList_Type.tp_as_sequence->sq_length ||
           length == PyTuple_Type.tp_as_sequence->sq_length || length == PyUnicode_Type.tp_as_sequence->sq_length ||
           native_array(object);
}

bool native_iterator(PyObject* object) noexcept {
    if constexpr (!free_threaded) return true;
    const getiterfunc iter = Py_TYPE(object)->tp_iter;
    // No __iter__ at all: the interpreter's sequence iterator is made.
    return iter == nullptr || iter == PyList_Type.tp_iter || iter == PyTuple_Type.tp_iter ||
           iter == PyUnicode_Type.tp_iter || native_array(object);
}

PyTypeObject* ascii_text_iterator_type();

bool native_items(PyObject* iterator) {
    if constexpr (!free_threaded) return true;
    const iternextfunc next = Py_TYPE(iterator)->tp_iternext;
    return next == PyListIter_Type.tp_iternext || next == PyTupleIter_Type.tp_iternext ||
           next == PyUnicodeIter_Type.tp_iternext || next == ascii_text_iterator_type()->tp_iternext ||
           is_module_type(Py_TYPE(iterator), "array.arrayiterator");
}

// A failed __len__ only means there is no hint, so its exception is
// dropped (at the end of the call: its release may run code too); but an
// interrupt raised there (KeyboardInterrupt, SystemExit: anything that is
// not an Exception) is the caller's, and ends the call.
[[gnu::noinline]] Result<std::uint64_t> unavailable_length() {
    ErrorValue error = fetch_error();  // a panic exception is resumed here
    if (!error.derives_from_exception()) return error;
    discard(std::move(error));
    return std::uint64_t{0};
}

// The reported length is only a hint for reserving room: a __len__ that
// fails or lies changes nothing about what is read.
inline Result<std::uint64_t> length_hint(PyObject* object) {
    // The interpreter's own lists and tuples answer without a call.
    if (PyList_CheckExact(object)) return static_cast<std::uint64_t>(PyList_GET_SIZE(object));
    if (PyTuple_CheckExact(object)) return static_cast<std::uint64_t>(PyTuple_GET_SIZE(object));
    return run_marked_if(!native_length(object), [&]() -> Result<std::uint64_t> {
        const Py_ssize_t length = PySequence_Size(object);
        if (length >= 0) [[likely]]
            return static_cast<std::uint64_t>(length);
        return unavailable_length();
    });
}

// The interpreter's own sequence iterators let go of what they iterate when
// they run out, inside PyIter_Next. When that is not the object we asked to
// iterate (an __iter__ that returns iter() of something it made on the spot),
// it is kept as well, so that its release too waits for the end of the call.
// (internals::iterated_sequence reads it.)

// The iterator of an ASCII str has a type of its own from 3.11 on, which the
// interpreter does not export; it is found by making one.
#if PY_VERSION_HEX >= 0x030B0000
OnceCell ascii_iterator_type;
#endif

#if PY_VERSION_HEX >= 0x030B0000
PyObject* ascii_iterator_type_kept() {
    return ascii_iterator_type.get([] {
        const auto text = py::OwnedRef::steal(PyUnicode_FromStringAndSize("a", 1));
        const auto iterator = py::OwnedRef::steal(text ? PyObject_GetIter(text.get()) : nullptr);
        if (!iterator) return static_cast<PyObject*>(nullptr);
        return py::OwnedRef::share(reinterpret_cast<PyObject*>(Py_TYPE(iterator.get()))).release();
    });
}
#endif

PyTypeObject* ascii_text_iterator_type() {
#if PY_VERSION_HEX < 0x030B0000
    return &PyUnicodeIter_Type;
#else
    PyObject* const type = ascii_iterator_type_kept();
    if (type == nullptr) {
        PyErr_Clear();  // out of memory: no iterator of that type is about either
        return &PyUnicodeIter_Type;
    }
    return reinterpret_cast<PyTypeObject*>(type);
#endif
}

bool is_sequence_iterator(PyTypeObject* type) {
    return type == &PyListIter_Type || type == &PyTupleIter_Type || type == &PySeqIter_Type ||
           type == &PyUnicodeIter_Type || type == &PyListRevIter_Type || type == ascii_text_iterator_type();
}

// Keeps `iterator` and, for one of the interpreter's own iterators over
// something other than `iterated`, what it iterates.
void keep_iterator(py::OwnedRef iterator, PyObject* iterated, Temporaries& temporaries) {
    PyObject* const object = iterator.get();
    temporaries.keep(std::move(iterator));
    PyObject* const sequence = iterated_sequence(object);
    if (sequence != nullptr && sequence != iterated) temporaries.keep(py::OwnedRef::share(sequence));
}

bool is_ascii_text(PyObject* object) noexcept {
    return PyUnicode_CheckExact(object) && PyUnicode_IS_READY(object) && PyUnicode_IS_ASCII(object);
}

void add_ascii(PyObject* text, store::EntryBuilder& builder) {
    builder.add_cell(
        {static_cast<const char*>(PyUnicode_DATA(text)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(text))}, true);
}

// A ready str in its fixed-width form.
store::WideText wide_text(PyObject* text) noexcept {
    return {PyUnicode_DATA(text), static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)),
            static_cast<unsigned>(PyUnicode_KIND(text))};
}

// The UTF-8 form that the interpreter cached in a str when something asked
// for it, with the str's kind and length; none without the interpreter
// lock, where another thread may be making it meanwhile. The interpreter's
// own str are in their narrowest kind; one of width 1 whose UTF-8 is as
// long as it is is ASCII.
struct CachedUtf8 {
    std::string_view bytes;
    store::TextKind kind;
    std::uint64_t length;
};

inline bool cached_utf8(PyObject* text, CachedUtf8& out) noexcept {
    if constexpr (free_threaded) return false;
    const std::string_view utf8 = internals::cached_utf8(text);
    if (utf8.data() == nullptr) return false;
    const auto length = static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(text));
    const std::size_t size = utf8.size();
    const unsigned width = PyUnicode_KIND(text);
    const store::TextKind kind = width == 4   ? store::TextKind::ucs4
                                 : width == 2 ? store::TextKind::ucs2
                                 : size == length ? store::TextKind::ascii
                                                  : store::TextKind::latin1;
    out = {utf8, kind, length};
    return true;
}

// A str that holds a lone surrogate has no UTF-8 form: asking the
// interpreter for it gives the interpreter's own error.
[[gnu::noinline]] ErrorValue no_utf8_form(PyObject* text) {
    Py_ssize_t size = 0;
    (void)PyUnicode_AsUTF8AndSize(text, &size);
    return fetch_error();
}

// Everything but plain ASCII: a str subclass, other text, or not a str.
// Other text is written as UTF-8 straight from the str's own form, with
// the kind of its widest character and its length; the str is left without
// a cached UTF-8 copy of itself.
[[gnu::noinline]] Status to_other_text_cell(PyObject* object, store::EntryBuilder& builder) {
    if (!PyUnicode_Check(object)) return ErrorValue::conversion_failure(object, text_target);
#if PY_VERSION_HEX < 0x030C0000
    // A str made by the legacy API may not have its canonical form yet.
    if (PyUnicode_READY(object) != 0) return fetch_error();
#endif
    if (PyUnicode_IS_ASCII(object)) {
        add_ascii(object, builder);
        return {};
    }
    if (CachedUtf8 cached; cached_utf8(object, cached)) {
        builder.add_cell(cached.bytes, cached.kind, cached.length);
        return {};
    }
    const store::WideText text = wide_text(object);
    const store::TextMeasure measure = store::measure_text(text);
    if (measure.surrogate) [[unlikely]]
        return no_utf8_form(object);
    builder.add_text(text, measure);
    return {};
}

// The common cell, an exact ASCII str, is its own UTF-8: it is copied
// straight from the str, in line with the loop over the row.
inline Status to_cell(PyObject* object, store::EntryBuilder& builder) {
    if (is_ascii_text(object)) [[likely]] {
        add_ascii(object, builder);
        return {};
    }
    return to_other_text_cell(object, builder);
}

// Text read in place: each code point of an exact str is one cell, written
// as its UTF-8 straight from the str's own storage, without the iterator
// and the one-character str objects that iterating it would make. A str
// cannot change, so nothing can run or change under the loop. A lone
// surrogate has no UTF-8 form: it fails with the interpreter's own error
// for it, made from the one character as iterating would have given it.
[[gnu::noinline]] ErrorValue lone_surrogate(Py_UCS4 code_point) {
    const auto character = py::OwnedRef::steal(PyUnicode_FromOrdinal(static_cast<int>(code_point)));
    if (!character) return fetch_error();
    Py_ssize_t size = 0;
    (void)PyUnicode_AsUTF8AndSize(character.get(), &size);
    return fetch_error();
}

std::size_t encode_utf8(Py_UCS4 code_point, char* out) noexcept {
    if (code_point < 0x80) {
        out[0] = static_cast<char>(code_point);
        return 1;
    }
    if (code_point < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code_point >> 6));
        out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
        return 2;
    }
    if (code_point < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (code_point >> 12));
        out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (code_point >> 18));
    out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 4;
}

// The number of code points of `text`, an exact str. Before 3.12 a str
// made by the legacy API may not have its canonical form yet.
Result<std::uint64_t> text_length(PyObject* text) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) != 0) return fetch_error();
#endif
    return static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(text));
}

// Calls `cell(utf8, ascii)` for each code point of `text`, an exact str
// whose length is known.
template <class Cell>
Status for_each_character(PyObject* text, Cell&& cell) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const void* const data = PyUnicode_DATA(text);
    if (PyUnicode_IS_ASCII(text)) {
        const char* const bytes = static_cast<const char*>(data);
        for (Py_ssize_t i = 0; i < length; ++i) cell(std::string_view(bytes + i, 1), true);
        return {};
    }
    const int kind = PyUnicode_KIND(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 code_point = PyUnicode_READ(kind, data, i);
        if (code_point >= 0xD800 && code_point <= 0xDFFF) [[unlikely]]
            return lone_surrogate(code_point);
        char utf8[4];
        cell(std::string_view(utf8, encode_utf8(code_point, utf8)), code_point < 0x80);
    }
    return {};
}

// Without the interpreter lock, the UTF-8 of other text is made under the
// str's own lock, and waiting for that one would let go of the row's lock:
// such a cell is converted with the row unlocked.
bool needs_own_lock(PyObject* cell) noexcept {
    if constexpr (!free_threaded) return false;
    return PyUnicode_Check(cell) && !PyUnicode_IS_ASCII(cell);
}

// A cell that is not an exact str leaves its row not inert. A str subclass
// is kept: Python code that a later row runs, or another thread, may drop
// it from its row.
void note_other_cell(PyObject* cell, Temporaries& temporaries, bool& inert) {
    if (PyUnicode_CheckExact(cell)) return;
    inert = false;
    if (PyUnicode_Check(cell)) temporaries.keep(py::OwnedRef::share(cell));
}

// One cell that is not an exact ASCII str, held by its own reference.
Status to_kept_cell(py::OwnedRef cell, store::EntryBuilder& builder, Temporaries& temporaries, bool& inert) {
    note_other_cell(cell.get(), temporaries, inert);
    return to_other_text_cell(cell.get(), builder);
}

// The cells of an exact list or tuple from `next` on, read in place, up to
// the end or to a cell that must not be converted under the row's lock
// (`locked`); `next` is left at that cell. Converting these cells runs no
// Python code, so nothing changes the row under the loop.
Status cells_in_place(PyObject* const* cells, Py_ssize_t count, bool locked, Py_ssize_t& next,
                      store::EntryBuilder& builder, Temporaries& temporaries, bool& inert) {
    // A local index: `next` may live where the cells' bytes are written.
    for (Py_ssize_t i = next; i < count; ++i) {
        PyObject* const cell = cells[i];
        if (is_ascii_text(cell)) [[likely]] {
            add_ascii(cell, builder);
            continue;
        }
        if (locked && needs_own_lock(cell)) {
            next = i;
            return {};
        }
        note_other_cell(cell, temporaries, inert);
        if (Status converted = to_other_text_cell(cell, builder); !converted) {
            next = i;
            return converted;
        }
    }
    next = count;
    return {};
}

Status cells_of_tuple(PyObject* row, store::EntryBuilder& builder, Temporaries& temporaries, bool& inert) {
    Py_ssize_t next = 0;
    return cells_in_place(PySequence_Fast_ITEMS(row), PyTuple_GET_SIZE(row), false, next, builder, temporaries, inert);
}

// With the interpreter lock the whole list is read in one pass. Without
// it, runs of cells are read with the list locked, and a cell that needs a
// lock of its own is converted in between, held by its own reference.
Status cells_of_list(PyObject* row, store::EntryBuilder& builder, Temporaries& temporaries, bool& inert) {
    if constexpr (!free_threaded) {
        Py_ssize_t next = 0;
        return cells_in_place(PySequence_Fast_ITEMS(row), PyList_GET_SIZE(row), false, next, builder, temporaries,
                              inert);
    }
    for (Py_ssize_t next = 0;; ++next) {
        {
            const ObjectLock lock(row);
            Status read = cells_in_place(PySequence_Fast_ITEMS(row), PyList_GET_SIZE(row), true, next, builder,
                                         temporaries, inert);
            if (!read || next >= PyList_GET_SIZE(row)) return read;
        }
        auto cell = list_item(row, next);
        if (!cell) return {};  // the list shrank meanwhile: that is its end
        if (Status converted = to_kept_cell(std::move(cell), builder, temporaries, inert); !converted) return converted;
    }
}

// Calls `each(item)` with each item of `sequence` (a row, or data_in), held by
// its own reference, through the sequence's iterator, up to the end or to
// the first failure. The iterator is kept; when it runs Python code the
// whole loop counts as doing so: the native work between two items always
// leads to the next callback.
template <class Each>
Status for_each_item(PyObject* sequence, Temporaries& temporaries, Each&& each) {
    auto iterator =
        run_marked_if(!native_iterator(sequence), [&] { return py::OwnedRef::steal(PyObject_GetIter(sequence)); });
    if (!iterator) return fetch_error();
    PyObject* const items = iterator.get();
    const RunningPythonScope running(!native_items(items));
    keep_iterator(std::move(iterator), sequence, temporaries);
    for (;;) {
        auto item = py::OwnedRef::steal(PyIter_Next(items));
        if (!item) break;
        if (Status converted = each(std::move(item)); !converted) return converted;
    }
    if (auto error = take_pending_error()) return std::move(*error);
    return {};
}

// Any other row, through its iterator. Every item that is not an exact str
// is kept.
Status cells_by_iteration(PyObject* row, store::EntryBuilder& builder, Temporaries& temporaries) {
    return for_each_item(row, temporaries, [&](py::OwnedRef item) {
        PyObject* const cell = item.get();
        if (!PyUnicode_CheckExact(cell)) temporaries.keep(std::move(item));
        return to_cell(cell, builder);
    });
}

// One row. `inert` ends false unless the row's release provably runs no
// code: an exact tuple that held only exact str, or a str.
Status convert_row(PyObject* row, store::EntryBuilder& builder, Temporaries& temporaries, bool& inert) {
    if (PyUnicode_CheckExact(row)) {
        inert = true;
        auto length = text_length(row);
        if (!length) return length.take_error();
        builder.begin_row(*length);
        Status cells =
            for_each_character(row, [&](std::string_view utf8, bool ascii) { builder.add_cell(utf8, ascii); });
        if (!cells) return cells;
        builder.end_row();
        return {};
    }
    const bool list = PyList_CheckExact(row);
    const bool tuple = !list && PyTuple_CheckExact(row);
    if (!list && !tuple && !PySequence_Check(row)) return ErrorValue::conversion_failure(row, sequence_target);
    auto length = length_hint(row);
    if (!length) return length.take_error();
    builder.begin_row(*length);
    inert = true;
    Status cells = list    ? cells_of_list(row, builder, temporaries, inert)
                   : tuple ? cells_of_tuple(row, builder, temporaries, inert)
                           : cells_by_iteration(row, builder, temporaries);
    // A list can be changed later in the call; anything else but a tuple
    // is anyone's object.
    if (!tuple) inert = false;
    if (!cells) return cells;
    builder.end_row();
    return {};
}

// A row held by its own reference, which goes to the call's temporaries
// unless the row proved inert. A row whose conversion runs Python code is
// kept before it runs, since that code may drop the row from its sequence.
Status convert_held_row(py::OwnedRef row, store::EntryBuilder& builder, Temporaries& temporaries) {
    PyObject* const object = row.get();
    bool inert = false;
    // Everything but an exact tuple or str is kept whatever it holds (an
    // exact list among them), so it is kept before it is read.
    if (!PyTuple_CheckExact(object) && !PyUnicode_CheckExact(object)) {
        temporaries.keep(std::move(row));
        return convert_row(object, builder, temporaries, inert);
    }
    Status converted;
    try {
        converted = convert_row(object, builder, temporaries, inert);
    } catch (...) {
        temporaries.keep(std::move(row));  // not released while a failure unwinds
        throw;
    }
    // A failed row may hold items that were never reached, whatever they are.
    if (!inert || !converted) temporaries.keep(std::move(row));
    return converted;
}

// The rows of an exact list or tuple, read in place, re-reading the size at
// every step exactly as their own iterators would: a row's Python code may
// change the list.
Status rows_in_place(PyObject* sequence, store::EntryBuilder& builder, Temporaries& temporaries) {
    const bool list = PyList_CheckExact(sequence);
    for (Py_ssize_t i = 0;; ++i) {
        py::OwnedRef row;
        if (list)
            row = list_item(sequence, i);
        else if (i < PyTuple_GET_SIZE(sequence))
            row = py::OwnedRef::share(PyTuple_GET_ITEM(sequence, i));
        if (!row) return {};
        if (Status converted = convert_held_row(std::move(row), builder, temporaries); !converted) return converted;
    }
}

// A str as data_in: each character is a row of one cell.
Status rows_of_text(PyObject* text, store::EntryBuilder& builder) {
    return for_each_character(text, [&](std::string_view utf8, bool ascii) {
        builder.begin_row(1);
        builder.add_cell(utf8, ascii);
        builder.end_row();
    });
}

// The rows of any other sequence, through its iterator.
Status rows_by_iteration(PyObject* sequence, store::EntryBuilder& builder, Temporaries& temporaries) {
    return for_each_item(sequence, temporaries,
                         [&](py::OwnedRef item) { return convert_held_row(std::move(item), builder, temporaries); });
}

// An exact, ready str is read in place: ASCII is its own UTF-8, and other
// text is measured for its UTF-8 form, then encoded from the str's own
// form (a str cannot change, so its form can be read without its lock).
// Text with a lone surrogate has no UTF-8 form: the general path reports it.
bool plain_text(PyObject* cell) noexcept { return PyUnicode_CheckExact(cell) && PyUnicode_IS_READY(cell); }

// The cells after (r0, c0) measured exactly, each of other text read
// twice (measured, then encoded where it goes): for a table whose bound
// would reserve much more room than it takes.
// Its write pass is written out as store_mixed's is: one walker shared by
// the two, with the other text's writing as a callback, cost store_mixed 2.6
// more instructions a cell of other text (3.13).
bool store_mixed_exact(store::EntryStore& target, PyObject* const* rows, Py_ssize_t row_count, Py_ssize_t r0,
                       Py_ssize_t c0, std::size_t size) noexcept {
    for (Py_ssize_t r = r0; r < row_count; ++r) {
        PyObject* const* const cells = PySequence_Fast_ITEMS(rows[r]);
        const Py_ssize_t cell_count = Py_SIZE(rows[r]);
        if (r != r0) size += store::packed_size::count(static_cast<std::uint64_t>(cell_count));
        for (Py_ssize_t c = r == r0 ? c0 : 0; c < cell_count; ++c) {
            PyObject* const cell = cells[c];
            if (PyUnicode_IS_ASCII(cell)) {
                size += store::packed_size::ascii_cell(static_cast<std::size_t>(PyUnicode_GET_LENGTH(cell)));
            } else if (CachedUtf8 cached; cached_utf8(cell, cached)) {
                size += store::packed_size::cell(cached.bytes.size(), cached.kind, cached.length);
            } else {
                const store::WideText text = wide_text(cell);
                const store::TextMeasure measure = store::measure_text(text);
                if (measure.surrogate) return false;
                size += store::packed_size::cell(measure.utf8_size, measure.kind, text.length);
            }
        }
    }
    try {
        target.insert_measured(size, [&](std::uint8_t* out) noexcept {
            store::PackedWriter writer(out);
            writer.count(static_cast<std::uint64_t>(row_count));
            for (Py_ssize_t r = 0; r < row_count; ++r) {
                PyObject* const* const cells = PySequence_Fast_ITEMS(rows[r]);
                const Py_ssize_t cell_count = Py_SIZE(rows[r]);
                writer.count(static_cast<std::uint64_t>(cell_count));
                for (Py_ssize_t c = 0; c < cell_count; ++c) {
                    PyObject* const cell = cells[c];
                    if (PyUnicode_IS_ASCII(cell)) {
                        writer.ascii_cell({static_cast<const char*>(PyUnicode_DATA(cell)),
                                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(cell))});
                    } else if (CachedUtf8 cached; cached_utf8(cell, cached)) {
                        writer.cell(cached.bytes, cached.kind, cached.length);
                    } else {
                        writer.write([cell](std::uint8_t* at) {
                            const store::WideText text = wide_text(cell);
                            return store::write_text_cell(at, text, store::measure_text(text));
                        });
                    }
                }
            }
        });
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Above this bound a table is measured exactly: the most a table can take
// is up to four times what it takes, and room reserved for it that it does
// not use may stay empty at the end of a block.
constexpr std::size_t max_bounded_entry = std::size_t{64} << 10;

}  // namespace

// The cells after (r0, c0) are measured for the most they can take, and
// each cell of other text is measured exactly as it is encoded where it
// goes (write_wide_cell): its text is read once. A cell whose UTF-8 the
// interpreter already made is copied from there. The two passes are
// written out: one walker shared by both, with the measuring and the
// writing as callbacks, cost 6 more instructions per cell.
bool plain_table::store_mixed(store::EntryStore& target, PyObject* const* rows, Py_ssize_t row_count, Py_ssize_t r0,
                              Py_ssize_t c0, std::size_t size) noexcept {
    std::size_t bound = size;
    for (Py_ssize_t r = r0; r < row_count; ++r) {
        PyObject* const* const cells = PySequence_Fast_ITEMS(rows[r]);
        const Py_ssize_t cell_count = Py_SIZE(rows[r]);
        if (r != r0) bound += store::packed_size::count(static_cast<std::uint64_t>(cell_count));
        for (Py_ssize_t c = r == r0 ? c0 : 0; c < cell_count; ++c) {
            PyObject* const cell = cells[c];
            if (!plain_text(cell)) return false;
            const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(cell));
            // A cell of other text, however it is written, takes at most
            // its widest encoding (also a cached one, which is no longer).
            bound += PyUnicode_IS_ASCII(cell) ? store::packed_size::ascii_cell(length)
                                              : store::packed_size::any_cell_bound(length);
        }
    }
    if (bound >= max_bounded_entry) [[unlikely]]
        return store_mixed_exact(target, rows, row_count, r0, c0, size);
    ++bound;  // the byte past the last cell that encoding it may overwrite
    try {
        return target.insert_bounded(bound, [&](std::uint8_t* const start) noexcept -> std::size_t {
            store::PackedWriter writer(start);
            writer.count(static_cast<std::uint64_t>(row_count));
            for (Py_ssize_t r = 0; r < row_count; ++r) {
                PyObject* const* const cells = PySequence_Fast_ITEMS(rows[r]);
                const Py_ssize_t cell_count = Py_SIZE(rows[r]);
                writer.count(static_cast<std::uint64_t>(cell_count));
                for (Py_ssize_t c = 0; c < cell_count; ++c) {
                    PyObject* const cell = cells[c];
                    if (PyUnicode_IS_ASCII(cell)) [[likely]] {
                        writer.ascii_cell({static_cast<const char*>(PyUnicode_DATA(cell)),
                                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(cell))});
                    } else if (CachedUtf8 cached; cached_utf8(cell, cached)) {
                        writer.cell(cached.bytes, cached.kind, cached.length);
                    } else {
                        std::uint8_t* const end = store::write_wide_cell(writer.at(), wide_text(cell));
                        if (end == nullptr) return 0;  // a lone surrogate: the general path reports it
                        writer.write([end](std::uint8_t*) { return end; });
                    }
                }
            }
            return static_cast<std::size_t>(writer.at() - start);
        });
    } catch (const std::bad_alloc&) {
        return false;
    }
}

Status find_ascii_iterator_type() {
#if PY_VERSION_HEX >= 0x030B0000
    if (ascii_iterator_type_kept() == nullptr) return fetch_error();
#endif
    return {};
}

PyObject* iterated_sequence(PyObject* iterator) {
    if (!is_sequence_iterator(Py_TYPE(iterator))) return nullptr;
    return internals::iterated_sequence(iterator);
}

bool utf8_at_hand(PyObject* cell, std::string_view& utf8, bool& ascii) noexcept {
    if (!plain_text(cell)) return false;
    if (PyUnicode_IS_ASCII(cell)) {
        utf8 = {static_cast<const char*>(PyUnicode_DATA(cell)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(cell))};
        ascii = true;
        return true;
    }
    CachedUtf8 cached;
    if (!cached_utf8(cell, cached)) return false;
    utf8 = cached.bytes;
    ascii = false;
    return true;
}

#ifdef Py_GIL_DISABLED
namespace {

// A row whose reading runs no Python code, and how to take it as it
// stands: copied under its own lock, or itself.
enum class RowKind { itself, list, deque, array, other };

RowKind row_kind(PyObject* row) noexcept {
    if (PyTuple_CheckExact(row) || PyUnicode_CheckExact(row)) return RowKind::itself;
    if (PyList_CheckExact(row)) return RowKind::list;
    if (is_module_type(Py_TYPE(row), "collections.deque")) return RowKind::deque;
    if (native_array(row)) return RowKind::array;
    // Not a sequence at all: its conversion fails without running anything.
    return PySequence_Check(row) ? RowKind::other : RowKind::itself;
}

py::OwnedRef row_as_it_stands(PyObject* row, RowKind kind) {
    switch (kind) {
        case RowKind::list:
            return py::OwnedRef::steal(PyList_AsTuple(row));
        case RowKind::deque: {
            // deque.copy holds the deque's lock; its iterator would take it
            // once per item, and see the deque change in between.
            const auto copy = py::OwnedRef::steal(PyObject_CallMethod(row, "copy", nullptr));
            return py::OwnedRef::steal(copy ? PySequence_Tuple(copy.get()) : nullptr);
        }
        case RowKind::array:
            return py::OwnedRef::steal(PySequence_Tuple(row));
        default:
            return py::OwnedRef::share(row);
    }
}

}  // namespace

Result<py::OwnedRef> snapshot_plain_table(PyObject* object) {
    py::OwnedRef rows;
    if (PyList_CheckExact(object))
        rows = py::OwnedRef::steal(PyList_AsTuple(object));
    else if (PyTuple_CheckExact(object))
        rows = py::OwnedRef::share(object);
    else
        return py::OwnedRef();
    if (!rows) return fetch_error();
    const Py_ssize_t count = PyTuple_GET_SIZE(rows.get());
    for (Py_ssize_t i = 0; i < count; ++i)
        if (row_kind(PyTuple_GET_ITEM(rows.get(), i)) == RowKind::other) return py::OwnedRef();
    auto table = py::OwnedRef::steal(PyTuple_New(count));
    if (!table) return fetch_error();
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* const row = PyTuple_GET_ITEM(rows.get(), i);
        auto taken = row_as_it_stands(row, row_kind(row));
        if (!taken) return fetch_error();
        PyTuple_SET_ITEM(table.get(), i, taken.release());
    }
    return table;
}
#endif

Result<store::Entry> to_entry(store::EntryStore& target, PyObject* object, Temporaries& temporaries) {
    if (PyUnicode_CheckExact(object)) {
        auto length = text_length(object);
        if (!length) return length.take_error();
        store::EntryBuilder builder(target, *length);
        if (Status rows = rows_of_text(object, builder); !rows) return rows.take_error();
        return builder.finish();
    }
    const bool in_place = PyList_CheckExact(object) || PyTuple_CheckExact(object);
    if (!in_place && !PySequence_Check(object)) return ErrorValue::conversion_failure(object, sequence_target);
    auto length = length_hint(object);
    if (!length) return length.take_error();
    store::EntryBuilder builder(target, *length);
    Status rows =
        in_place ? rows_in_place(object, builder, temporaries) : rows_by_iteration(object, builder, temporaries);
    if (!rows) return rows.take_error();
    return builder.finish();
}

}  // namespace lorvex

namespace lorvex {

Result<std::uint64_t> to_count(PyObject* object) {
    // An int or a bool is read natively; anything else goes through its
    // __index__, and a type without one fails with the interpreter's own
    // TypeError, which runs nothing.
    const PyNumberMethods* const number = Py_TYPE(object)->tp_as_number;
    const RunningPythonScope running(!PyLong_Check(object) && number != nullptr && number->nb_index != nullptr);
    auto made = py::OwnedRef::steal(PyNumber_Index(object));
    if (!made) return fetch_error();
    // An int subclass (which __index__ may still give before 3.10) can run
    // Python code when released: it waits for the end of the call.
    PyObject* const index = made.get();
    if (!PyLong_CheckExact(index)) discard(std::move(made));
    const unsigned long long value = PyLong_AsUnsignedLongLong(index);
    // All ones is both a valid value and the failure signal.
    if (value == static_cast<unsigned long long>(-1)) {
        if (auto error = take_pending_error()) return std::move(*error);
    }
    return static_cast<std::uint64_t>(value);
}

}  // namespace lorvex

namespace lorvex {
namespace {

std::string display_name(const ArgumentSpec& method) {
    return std::string(method.class_name) + "." + method.function_name + "()";
}

ErrorValue binding_error(std::string message) {
    return ErrorValue::prepared(ExceptionKind::type_error, std::move(message));
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += (names.size() == 2) ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

// The text comparison settles what the identity check misses (a name
// made at run time, a str subclass).
PyObject* interned(const ArgumentSpec& method, std::size_t i) noexcept {
    PyObject* const object =
        method.interned_names[i].get([&] { return PyUnicode_InternFromString(method.parameter_names[i]); });
    if (object == nullptr) PyErr_Clear();  // only a shortcut: the text comparison still decides
    return object;
}

std::ptrdiff_t find_by_identity(const ArgumentSpec& method, PyObject* key) noexcept {
    for (std::size_t i = 0; i < method.parameter_names.size(); ++i)
        if (interned(method, i) == key) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

}  // namespace

Status bind_by_name(const ArgumentSpec& method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> slots) {
    const std::size_t parameters = method.parameter_names.size();
    const auto positional = static_cast<std::size_t>(nargs);
    if (positional > parameters) {
        return binding_error(display_name(method) + " takes " + std::to_string(parameters) +
                             " positional arguments but " + std::to_string(positional) +
                             (positional == 1 ? " was" : " were") + " given");
    }
    for (std::size_t i = 0; i < positional; ++i) slots[i] = args[i];

    if (kwnames != nullptr) {
        const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < keywords; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + k];
            if (!PyUnicode_Check(key)) return ErrorValue::conversion_failure(key, text_target);

            // The interpreter interns keyword names given in source code, so
            // most match by identity, and their text is the parameter's own.
            std::ptrdiff_t match = find_by_identity(method, key);
            std::string_view text;
            if (match >= 0) {
                text = method.parameter_names[static_cast<std::size_t>(match)];
            } else if (Py_ssize_t size = 0; const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size)) {
                text = std::string_view(utf8, static_cast<std::size_t>(size));
                for (std::size_t i = 0; match < 0 && i < parameters; ++i)
                    if (text == method.parameter_names[i]) match = static_cast<std::ptrdiff_t>(i);
            } else {
                PyErr_Clear();  // a name with no UTF-8 form matches nothing
            }
            if (match < 0) {
                return binding_error(display_name(method) + " got an unexpected keyword argument '" + object_text(key) +
                                     "'");
            }
            if (slots[match] != nullptr) {
                return binding_error(display_name(method) + " got multiple values for argument '" + std::string(text) +
                                     "'");
            }
            slots[match] = value;
        }
    }

    if (method.required_count > positional) {
        std::vector<const char*> missing;
        for (std::size_t i = 0; i < method.required_count; ++i)
            if (slots[i] == nullptr) missing.push_back(method.parameter_names[i]);
        if (!missing.empty()) {
            return binding_error(display_name(method) + " missing " + std::to_string(missing.size()) +
                                 " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                                 quoted_list(missing));
        }
    }
    return {};
}

}  // namespace lorvex
