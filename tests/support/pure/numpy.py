"""The parts of numpy that kdeplot uses, over plain lists."""
import math


class str_(str):
    pass


class Dtype:
    def __init__(self, kind):
        self.type = kind


class Mask:
    def __init__(self, flags):
        self.flags = flags


class Vector:
    def __init__(self, items, kind=float):
        self.items, self.dtype = list(items), Dtype(kind)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        # Loops rather than comprehensions: the 3.11 debug interpreter fails an assertion of its
        # own (STACK_LEVEL() == 0) when making a comprehension's function runs out of memory,
        # Python code calling Python code as much as the extension.
        kept = []
        if isinstance(index, Mask):
            for v, keep in zip(self.items, index.flags):
                if keep:
                    kept.append(v)
        else:
            for i in index:
                kept.append(self.items[i])
        return Vector(kept, self.dtype.type)

    def __eq__(self, other):
        flags = []
        for v in self.items:
            flags.append(v == other)
        return Mask(flags)

    def min(self):
        return min(self.items)

    def max(self):
        return max(self.items)


def argsort(vector):
    return sorted(range(len(vector)), key=vector.items.__getitem__)


sqrt = math.sqrt


def unique(vector):
    return sorted(set(vector.items))
