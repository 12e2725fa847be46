"""The daemon of the compute group and process tests: a counter whose one output is the count so far
and whose snapshot carries it. The child processes of the process tests import it as well."""


class Counter:
    def __init__(self):
        self.n = 0

    def process(self, event):
        self.n += 1
        return [str(self.n).encode()]

    def snapshot(self):
        return str(self.n).encode()

    def restore(self, state):
        self.n = int(state)
