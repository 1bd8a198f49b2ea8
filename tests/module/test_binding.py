"""How call arguments reach the parameters of insert_data and get_show_data,
on the extension and on the reference model alike."""
import operator

import pytest

from doubles import StrSub

INSERT = "Database.insert_data()"
SHOW = "Database.get_show_data()"


BINDING_FAILURES = [
    ("insert_data", (), {}, INSERT + " missing 1 required positional argument: 'data_in'"),
    ("insert_data", ([], []), {}, INSERT + " takes 1 positional arguments but 2 were given"),
    ("insert_data", ([], [], []), {}, INSERT + " takes 1 positional arguments but 3 were given"),
    ("insert_data", ([], []), {"x": 1}, INSERT + " takes 1 positional arguments but 2 were given"),
    ("insert_data", (5, 6), {}, INSERT + " takes 1 positional arguments but 2 were given"),
    ("insert_data", (), {"x": 1}, INSERT + " got an unexpected keyword argument 'x'"),
    ("insert_data", ([],), {"data_in": []}, INSERT + " got multiple values for argument 'data_in'"),
    ("insert_data", (), {"Data_in": [], "data_in": []}, INSERT + " got an unexpected keyword argument 'Data_in'"),
    ("insert_data", (), {"data_in ": []}, INSERT + " got an unexpected keyword argument 'data_in '"),
    ("get_show_data", (), {}, SHOW + " missing 2 required positional arguments: 'page' and 'row_len'"),
    ("get_show_data", (0,), {}, SHOW + " missing 1 required positional argument: 'row_len'"),
    ("get_show_data", (), {"row_len": 5}, SHOW + " missing 1 required positional argument: 'page'"),
    ("get_show_data", (), {"page": 0}, SHOW + " missing 1 required positional argument: 'row_len'"),
    ("get_show_data", (0, 5, 9), {}, SHOW + " takes 2 positional arguments but 3 were given"),
    ("get_show_data", (0, 5, 9), {"x": 1}, SHOW + " takes 2 positional arguments but 3 were given"),
    ("get_show_data", (0,), {"page": 1}, SHOW + " got multiple values for argument 'page'"),
    ("get_show_data", (0, 1), {"row_len": 1}, SHOW + " got multiple values for argument 'row_len'"),
    ("get_show_data", (0,), {"x": 1, "page": 1}, SHOW + " got an unexpected keyword argument 'x'"),
    ("get_show_data", (0,), {"page": 1, "x": 1}, SHOW + " got multiple values for argument 'page'"),
    ("get_show_data", (), {"Page": 0, "row_len": 5}, SHOW + " got an unexpected keyword argument 'Page'"),
    ("get_show_data", (1.5,), {"x": 1}, SHOW + " got an unexpected keyword argument 'x'"),
    ("get_show_data", (), {"x": 1}, SHOW + " got an unexpected keyword argument 'x'"),
    ("get_show_data", ("a",), {}, SHOW + " missing 1 required positional argument: 'row_len'"),
]


@pytest.mark.parametrize("method, args, kwargs, message", BINDING_FAILURES)
def test_binding_failures(store, method, args, kwargs, message):
    store.insert_data([["kept"]])
    with pytest.raises(TypeError) as caught:
        getattr(store, method)(*args, **kwargs)
    assert type(caught.value) is TypeError
    assert caught.value.args == (message,)
    assert caught.value.__cause__ is None
    # Nothing converted or stored, and the object is free again.
    assert store.get_all() == [[["kept"]]]
    store.insert_data([])
    assert store.get_len() == 2


@pytest.mark.parametrize(
    "kwargs",
    [{"data_in": [["a"]]}, {StrSub("data_in"): [["a"]]}],
    ids=["str", "str-subclass"],
)
def test_insert_data_by_keyword(store, kwargs):
    assert store.insert_data(**kwargs) is None
    assert store.get_all() == [[["a"]]]


@pytest.mark.parametrize(
    "args, kwargs, served",
    [
        ((1, 2), {}, [2, 3]),
        ((1,), {"row_len": 2}, [2, 3]),
        ((), {"page": 1, "row_len": 2}, [2, 3]),
        ((), {"row_len": 2, "page": 1}, [2, 3]),
        ((), {"row_len": 2, "page": 0}, [0, 1]),
        ((), {"page": 2, "row_len": 2}, [4]),
        ((), {StrSub("page"): 1, "row_len": 2}, [2, 3]),
        ((), {StrSub("row_len"): 2, StrSub("page"): 1}, [2, 3]),
    ],
    ids=["positional", "mixed", "keywords", "keywords-reversed", "keywords-first-page", "keywords-last-page",
         "str-subclass", "str-subclasses-reversed"],
)
def test_get_show_data_binds_by_position_or_name(store, args, kwargs, served):
    for i in range(5):
        store.insert_data([[str(i)]])
    assert store.get_show_data(*args, **kwargs) == [[[str(i)]] for i in served]


def test_str_subclass_keyword_text_is_its_own_text(store):
    # A repeated name is shown by its text, not by what its str() says.
    with pytest.raises(TypeError) as caught:
        store.get_show_data(0, **{StrSub("page"): 1})
    assert caught.value.args == (SHOW + " got multiple values for argument 'page'",)


def test_lone_surrogate_keyword_is_unexpected(store):
    with pytest.raises(TypeError) as caught:
        store.insert_data(**{"\ud800": 1})
    assert type(caught.value) is TypeError
    assert caught.value.args == (INSERT + " got an unexpected keyword argument '\ufffd\ufffd\ufffd'",)
    assert caught.value.__context__ is None
    assert store.get_len() == 0


def test_lone_surrogate_keyword_ends_binding_before_missing_check(store):
    with pytest.raises(TypeError) as caught:
        store.get_show_data(**{"pa\udfffge": 1})
    assert caught.value.args == (SHOW + " got an unexpected keyword argument 'pa\ufffd\ufffd\ufffdge'",)


def test_bound_arguments_are_then_converted_and_labelled(store):
    with pytest.raises(TypeError) as caught:
        store.insert_data(5)
    assert caught.value.args == ("argument 'data_in': 'int' object cannot be converted to 'Sequence'",)

    with pytest.raises(TypeError) as caught:
        store.insert_data(data_in=[["a", 5]])
    assert caught.value.args == ("argument 'data_in': 'int' object cannot be converted to 'str'",)

    with pytest.raises(TypeError) as expected:
        operator.index("a")
    with pytest.raises(TypeError) as caught:
        store.get_show_data("a", "b")
    assert caught.value.args == ("argument 'page': " + str(expected.value),)

    with pytest.raises(TypeError) as caught:
        store.get_show_data(row_len="b", page=0)
    assert caught.value.args == ("argument 'row_len': " + str(expected.value),)

    with pytest.raises(OverflowError) as caught:
        store.get_show_data(-1, 5)
    assert not str(caught.value).startswith("argument")
    assert store.get_len() == 0
