/* The floor: the least work an extension can do for the benchmark's tables.
 *
 * It is a yardstick for the benchmark only, never shipped with the module.
 * Each entry is packed in the shape lorvex uses (varint row count; per row a
 * varint cell count; per cell a varint (length << 1 | ascii) and the UTF-8
 * bytes), measured by a first pass and then written once, where the last
 * entry ended in a 4 MiB block: no allocation per entry, and cells of up to
 * 16 bytes copied inline, as the store does. Reads build every list at its
 * final length and make ASCII cells with PyUnicode_New and the same copy;
 * other text goes through the interpreter's UTF-8 codec both ways. There is no
 * borrow flag, no argument binding and no error text beyond the minimum: a
 * wrong input gets a bare TypeError. Only exact lists of str are accepted.
 *
 * The module also carries the tools the benchmark needs in native code: a
 * plain memcpy of every stored cell (the bandwidth yardstick for big cells),
 * a cache for the interpreter's small-object arenas so that timing rounds
 * reuse memory instead of paying first-touch page faults again, and a call
 * that marks what callgrind counts.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static unsigned varint_width(uint64_t v) {
    unsigned n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

static uint8_t* varint_write(uint8_t* out, uint64_t v) {
    while (v >= 0x80) {
        *out++ = (uint8_t)((v & 0x7F) | 0x80);
        v >>= 7;
    }
    *out++ = (uint8_t)v;
    return out;
}

static inline uint64_t varint_read(const uint8_t** in) {
    const uint8_t* p = *in;
    uint8_t b = *p++;
    if (b < 0x80) {
        *in = p;
        return b;
    }
    uint64_t v = b & 0x7F;
    unsigned shift = 7;
    do {
        b = *p++;
        v |= (uint64_t)(b & 0x7F) << shift;
        shift += 7;
    } while (b & 0x80);
    *in = p;
    return v;
}

/* Copies n bytes as the store does: up to 16 with two overlapping loads and
 * stores of one width, longer ones with memcpy. */
static inline void copy_short(uint8_t* out, const uint8_t* in, size_t n) {
    if (n > 16) {
        memcpy(out, in, n);
    } else if (n >= 8) {
        uint64_t head, tail;
        memcpy(&head, in, 8);
        memcpy(&tail, in + n - 8, 8);
        memcpy(out, &head, 8);
        memcpy(out + n - 8, &tail, 8);
    } else if (n >= 4) {
        uint32_t head, tail;
        memcpy(&head, in, 4);
        memcpy(&tail, in + n - 4, 4);
        memcpy(out, &head, 4);
        memcpy(out + n - 4, &tail, 4);
    } else if (n != 0) {
        out[0] = in[0];
        out[n / 2] = in[n / 2];
        out[n - 1] = in[n - 1];
    }
}

/* Entries are packed back to back into blocks of this size, each entry
 * written where the last one ended (an entry larger than a block gets a
 * block of its own); a pointer per entry finds it again. */
enum { floor_block = 4 << 20 };

typedef struct {
    PyObject_HEAD
    uint8_t** items;
    size_t len;
    size_t cap;
    uint8_t** blocks;
    size_t block_count;
    size_t block_cap;
    uint8_t* tail;      /* where the next entry goes */
    size_t tail_free;   /* bytes left after it in the current block */
} FloorStore;

static void free_items(FloorStore* self) {
    for (size_t i = 0; i < self->block_count; ++i) free(self->blocks[i]);
    free(self->blocks);
    free(self->items);
    self->items = NULL;
    self->blocks = NULL;
    self->len = self->cap = self->block_count = self->block_cap = 0;
    self->tail = NULL;
    self->tail_free = 0;
}

static void floor_dealloc(FloorStore* self) {
    free_items(self);
    PyObject_Free(self);
}

/* Room for `size` bytes, in the current block or a new one; NULL when out
 * of memory. */
static uint8_t* room_for(FloorStore* self, size_t size) {
    if (size <= self->tail_free) return self->tail;
    if (self->block_count == self->block_cap) {
        const size_t cap = self->block_cap ? self->block_cap * 2 : 16;
        uint8_t** blocks = realloc(self->blocks, cap * sizeof *blocks);
        if (blocks == NULL) return NULL;
        self->blocks = blocks;
        self->block_cap = cap;
    }
    const size_t block = size > floor_block ? size : floor_block;
    uint8_t* memory = malloc(block);
    if (memory == NULL) return NULL;
    self->blocks[self->block_count++] = memory;
    self->tail = memory;
    self->tail_free = block;
    return memory;
}

/* Cell bytes and the ASCII bit; NULL with an exception set otherwise. */
static inline const char* cell_bytes(PyObject* cell, Py_ssize_t* size, int* ascii) {
    if (PyUnicode_IS_ASCII(cell)) {
        *size = PyUnicode_GET_LENGTH(cell);
        *ascii = 1;
        return (const char*)PyUnicode_DATA(cell);
    }
    *ascii = 0;
    return PyUnicode_AsUTF8AndSize(cell, size);
}

static PyObject* floor_insert(FloorStore* self, PyObject* table) {
    if (!PyList_Check(table)) return PyErr_Format(PyExc_TypeError, "list expected");
    const Py_ssize_t rows = PyList_GET_SIZE(table);
    size_t total = varint_width((uint64_t)rows);
    for (Py_ssize_t r = 0; r < rows; ++r) {
        PyObject* row = PyList_GET_ITEM(table, r);
        if (!PyList_Check(row)) return PyErr_Format(PyExc_TypeError, "list expected");
        const Py_ssize_t cells = PyList_GET_SIZE(row);
        total += varint_width((uint64_t)cells);
        for (Py_ssize_t c = 0; c < cells; ++c) {
            PyObject* cell = PyList_GET_ITEM(row, c);
            if (!PyUnicode_Check(cell)) return PyErr_Format(PyExc_TypeError, "str expected");
            Py_ssize_t size;
            int ascii;
            if (cell_bytes(cell, &size, &ascii) == NULL) return NULL;
            total += varint_width((uint64_t)size << 1) + (size_t)size;
        }
    }
    if (self->len == self->cap) {
        const size_t cap = self->cap ? self->cap * 2 : 16;
        uint8_t** items = realloc(self->items, cap * sizeof *items);
        if (items == NULL) return PyErr_NoMemory();
        self->items = items;
        self->cap = cap;
    }
    uint8_t* const buffer = room_for(self, total);
    if (buffer == NULL) return PyErr_NoMemory();
    uint8_t* out = varint_write(buffer, (uint64_t)rows);
    for (Py_ssize_t r = 0; r < rows; ++r) {
        PyObject* row = PyList_GET_ITEM(table, r);
        const Py_ssize_t cells = PyList_GET_SIZE(row);
        out = varint_write(out, (uint64_t)cells);
        for (Py_ssize_t c = 0; c < cells; ++c) {
            Py_ssize_t size;
            int ascii;
            const char* bytes = cell_bytes(PyList_GET_ITEM(row, c), &size, &ascii);
            out = varint_write(out, ((uint64_t)size << 1) | (uint64_t)ascii);
            copy_short(out, (const uint8_t*)bytes, (size_t)size);
            out += size;
        }
    }
    self->tail = out;
    self->tail_free -= total;
    self->items[self->len++] = buffer;
    Py_RETURN_NONE;
}

static PyObject* entry_to_list(const uint8_t* at) {
    const uint64_t rows = varint_read(&at);
    PyObject* entry = PyList_New((Py_ssize_t)rows);
    if (entry == NULL) return NULL;
    for (uint64_t r = 0; r < rows; ++r) {
        const uint64_t cells = varint_read(&at);
        PyObject* row = PyList_New((Py_ssize_t)cells);
        if (row == NULL) goto fail;
        PyList_SET_ITEM(entry, (Py_ssize_t)r, row);
        for (uint64_t c = 0; c < cells; ++c) {
            const uint64_t head = varint_read(&at);
            const Py_ssize_t size = (Py_ssize_t)(head >> 1);
            PyObject* text;
            if (head & 1) {
                text = PyUnicode_New(size, 127);
                if (text != NULL) copy_short(PyUnicode_DATA(text), at, (size_t)size);
            } else {
                text = PyUnicode_DecodeUTF8((const char*)at, size, NULL);
            }
            if (text == NULL) goto fail;
            PyList_SET_ITEM(row, (Py_ssize_t)c, text);
            at += size;
        }
    }
    return entry;
fail:
    /* Unfilled slots are NULL, which list_dealloc skips. */
    Py_DECREF(entry);
    return NULL;
}

static PyObject* entries_to_list(FloorStore* self, size_t start, size_t end) {
    PyObject* out = PyList_New((Py_ssize_t)(end - start));
    if (out == NULL) return NULL;
    for (size_t i = start; i < end; ++i) {
        PyObject* entry = entry_to_list(self->items[i]);
        if (entry == NULL) {
            Py_DECREF(out);
            return NULL;
        }
        PyList_SET_ITEM(out, (Py_ssize_t)(i - start), entry);
    }
    return out;
}

static PyObject* floor_get_all(FloorStore* self, PyObject* unused) {
    (void)unused;
    return entries_to_list(self, 0, self->len);
}

static PyObject* floor_get_show_data(FloorStore* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) return PyErr_Format(PyExc_TypeError, "two arguments expected");
    const unsigned long long page = PyLong_AsUnsignedLongLong(args[0]);
    const unsigned long long row_len = PyLong_AsUnsignedLongLong(args[1]);
    if (PyErr_Occurred()) return NULL;
    const uint64_t start = page * row_len, end = (page + 1) * row_len;
    if (start > self->len || end < start) return PyErr_Format(PyExc_IndexError, "page out of range");
    return entries_to_list(self, start, end < self->len ? end : self->len);
}

static PyObject* floor_get_len(FloorStore* self, PyObject* unused) {
    (void)unused;
    return PyLong_FromSize_t(self->len);
}

static PyObject* floor_clear_data(FloorStore* self, PyObject* unused) {
    (void)unused;
    free_items(self);
    Py_RETURN_NONE;
}

/* Copies every stored cell's bytes into one destination, cell by cell, the
 * way a read copies them into new str objects: the bandwidth yardstick for
 * big cells. The destination is kept between calls so that only the copy is
 * timed, not page faults. Gives the number of bytes copied. */
static uint8_t* copy_target;
static size_t copy_target_size;

static PyObject* floor_copy_cells(FloorStore* self, PyObject* unused) {
    (void)unused;
    size_t total = 0;
    uint8_t* out = copy_target;
    for (size_t i = 0; i < self->len; ++i) {
        const uint8_t* at = self->items[i];
        const uint64_t rows = varint_read(&at);
        for (uint64_t r = 0; r < rows; ++r) {
            const uint64_t cells = varint_read(&at);
            for (uint64_t c = 0; c < cells; ++c) {
                const size_t size = (size_t)(varint_read(&at) >> 1);
                total += size;
                if (total <= copy_target_size) {
                    memcpy(out, at, size);
                    out += size;
                }
                at += size;
            }
        }
    }
    if (total > copy_target_size) {
        /* First call: make room (touched once, outside any timing that
         * matters) and copy again. */
        free(copy_target);
        copy_target = malloc(total);
        if (copy_target == NULL) {
            copy_target_size = 0;
            return PyErr_NoMemory();
        }
        memset(copy_target, 0, total);
        copy_target_size = total;
        return floor_copy_cells(self, unused);
    }
    return PyLong_FromSize_t(total);
}

/* One memcpy of as many bytes as copy_cells last copied, between two blocks
 * kept for the purpose: memcpy at its best, with no per-cell calls. */
static uint8_t* block_target;
static size_t block_target_size;

static PyObject* floor_copy_block(PyObject* module, PyObject* unused) {
    (void)module;
    (void)unused;
    if (block_target_size < copy_target_size) {
        free(block_target);
        block_target = malloc(copy_target_size);
        if (block_target == NULL) {
            block_target_size = 0;
            return PyErr_NoMemory();
        }
        memset(block_target, 0, copy_target_size);
        block_target_size = copy_target_size;
    }
    memcpy(block_target, copy_target, copy_target_size);
    return PyLong_FromSize_t(copy_target_size);
}

static PyMethodDef floor_methods[] = {
    {"insert_data", (PyCFunction)floor_insert, METH_O, NULL},
    {"get_all", (PyCFunction)floor_get_all, METH_NOARGS, NULL},
    {"get_show_data", (PyCFunction)(void (*)(void))floor_get_show_data, METH_FASTCALL, NULL},
    {"get_len", (PyCFunction)floor_get_len, METH_NOARGS, NULL},
    {"clear_data", (PyCFunction)floor_clear_data, METH_NOARGS, NULL},
    {"copy_cells", (PyCFunction)floor_copy_cells, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject FloorStoreType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "lorvex_floor.Store",
    .tp_basicsize = sizeof(FloorStore),
    .tp_dealloc = (destructor)floor_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = floor_methods,
    .tp_new = PyType_GenericNew,
};

/* Arena cache: freed arenas go on a list and are handed out again, already
 * touched, instead of being unmapped and mapped anew. An interpreter uses one
 * arena size (256 KiB up to 3.9, 1 MiB from 3.10 on), so each cached arena
 * keeps its size and is handed out only for a request of the same size. */
enum { cached_arenas_max = 1 << 16 };
typedef struct {
    void* ptr;
    size_t size;
} CachedArena;
static CachedArena cached_arenas[cached_arenas_max];
static size_t cached_arena_count;
static PyObjectArenaAllocator system_arenas;

static void* arena_alloc(void* ctx, size_t size) {
    (void)ctx;
    for (size_t i = cached_arena_count; i-- > 0;) {
        if (cached_arenas[i].size == size) {
            void* ptr = cached_arenas[i].ptr;
            cached_arenas[i] = cached_arenas[--cached_arena_count];
            return ptr;
        }
    }
    return system_arenas.alloc(system_arenas.ctx, size);
}

static void arena_free(void* ctx, void* ptr, size_t size) {
    (void)ctx;
    if (ptr != NULL && cached_arena_count < cached_arenas_max) {
        cached_arenas[cached_arena_count++] = (CachedArena){ptr, size};
        return;
    }
    system_arenas.free(system_arenas.ctx, ptr, size);
}

static PyObject* floor_keep_arenas(PyObject* module, PyObject* unused) {
    (void)module;
    (void)unused;
    if (system_arenas.alloc == NULL) {
        PyObject_GetArenaAllocator(&system_arenas);
        PyObjectArenaAllocator cache = {NULL, arena_alloc, arena_free};
        PyObject_SetArenaAllocator(&cache);
    }
    Py_RETURN_NONE;
}

/* Calls its argument and gives back what it returns: the one place that
 * callgrind counts in the instruction-count run (bench/instructions.py runs
 * it with --toggle-collect and --dump-after on this function), so a count
 * holds the call's work and nothing of the process around it. Exported and
 * never inlined, so that callgrind finds it by name. */
__attribute__((noinline, visibility("default"))) PyObject* lorvex_floor_counted_call(PyObject* module,
                                                                                     PyObject* callable) {
    (void)module;
    return PyObject_CallObject(callable, NULL);
}

static PyMethodDef module_methods[] = {
    {"keep_arenas", floor_keep_arenas, METH_NOARGS, NULL},
    {"copy_block", floor_copy_block, METH_NOARGS, NULL},
    {"counted_call", lorvex_floor_counted_call, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "lorvex_floor", NULL, -1, module_methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_lorvex_floor(void) {
    if (PyType_Ready(&FloorStoreType) < 0) return NULL;
    PyObject* module = PyModule_Create(&floor_module);
    if (module == NULL) return NULL;
#ifdef Py_GIL_DISABLED
    /* Keeps a free-threaded interpreter without the GIL, so that lorvex is
     * measured as it runs there. The benchmarks use a Store from one thread
     * only: it has no borrow flag and is not safe to share. */
    if (PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
        Py_DECREF(module);
        return NULL;
    }
#endif
    Py_INCREF(&FloorStoreType);
    if (PyModule_AddObject(module, "Store", (PyObject*)&FloorStoreType) < 0) {
        Py_DECREF(&FloorStoreType);
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
