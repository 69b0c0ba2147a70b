"""A sqlkeep-sim started on a scenario text, for the CLI tests."""

import os

from tdstest import start_server


def start_scenario_sim(sim, tmp, scenario, data, name="sim", args=(), env=None):
    """Writes scenario to TMP/NAME.txt and starts the simulator binary sim on
    it with the data folder data (made when missing), its log in TMP/NAME.log
    and args after those: (process, port). env defaults to this process's."""
    os.makedirs(data, exist_ok=True)
    path = os.path.join(tmp, name + ".txt")
    with open(path, "w") as f:
        f.write(scenario)
    return start_server(sim, ["--scenario", path, "--data", data] + list(args),
                        dict(os.environ) if env is None else env, os.path.join(tmp, name + ".log"))
