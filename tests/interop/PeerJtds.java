// jTDS 1.3.1 (TDS 7.1) as one of peers.py's clients, run as a single-file
// source program: java -cp jtds.jar PeerJtds.java. Reads the steps from the
// file named by PEER_STEPS_TEXT (first line: port, ssl mode, cancel delay
// in ms; then one step a line: name, 1 when it is to be cancelled, SQL; tab
// separated), logs in with the password from PEER_PASSWORD and runs each
// step with one Statement on one connection, printing one JSON line per
// step: rows as text, the warnings (INFO messages, by number; jTDS shows no
// class) and errors, and for a cancel step whether Statement.cancel() from a
// timer ended it (jTDS's HY008, or the server's 3204 for the aborted backup).
import java.nio.file.Files;
import java.nio.file.Path;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.SQLWarning;
import java.sql.Statement;
import java.util.ArrayList;
import java.util.List;
import java.util.Timer;
import java.util.TimerTask;
import java.util.concurrent.atomic.AtomicBoolean;

public class PeerJtds {
    static String quote(String s) {
        if (s == null) return "null";
        StringBuilder b = new StringBuilder("\"");
        for (char c : s.toCharArray()) {
            if (c == '"' || c == '\\') b.append('\\').append(c);
            else if (c < 0x20) b.append(String.format("\\u%04x", (int) c));
            else b.append(c);
        }
        return b.append('"').toString();
    }

    static void addMessages(List<String> out, SQLWarning w) {
        for (; w != null; w = w.getNextWarning())
            out.add("[" + w.getErrorCode() + ",null," + quote(w.getMessage()) + "]");
    }

    public static void main(String[] args) throws Exception {
        List<String> lines = Files.readAllLines(Path.of(System.getenv("PEER_STEPS_TEXT")));
        String[] head = lines.get(0).split("\t");
        int port = Integer.parseInt(head[0]);
        long cancelAfter = Long.parseLong(head[2]);
        Class.forName("net.sourceforge.jtds.jdbc.Driver");
        String url = "jdbc:jtds:sqlserver://127.0.0.1:" + port + "/master;ssl=" + head[1] + ";loginTimeout=20";
        try (Connection conn = DriverManager.getConnection(url, "sa", System.getenv("PEER_PASSWORD"));
             Statement st = conn.createStatement()) {
            Timer timer = new Timer(true);
            for (String line : lines.subList(1, lines.size())) {
                String[] f = line.split("\t", 3);
                boolean cancel = f[1].equals("1");
                List<String> rows = new ArrayList<>(), msgs = new ArrayList<>(), errs = new ArrayList<>();
                boolean cancelled = false;
                long t0 = System.currentTimeMillis();
                TimerTask task = null;
                AtomicBoolean fired = new AtomicBoolean(false);
                if (cancel) {
                    task = new TimerTask() {
                        public void run() {
                            fired.set(true);
                            try {
                                st.cancel();
                            } catch (SQLException e) {
                                System.err.println("cancel: " + e);
                            }
                        }
                    };
                    timer.schedule(task, cancelAfter);
                }
                try {
                    boolean results = st.execute(f[2]);
                    for (;;) {
                        if (results) {
                            try (ResultSet rs = st.getResultSet()) {
                                int n = rs.getMetaData().getColumnCount();
                                while (rs.next()) {
                                    List<String> cells = new ArrayList<>();
                                    for (int i = 1; i <= n; i++) cells.add(quote(rs.getString(i)));
                                    rows.add("[" + String.join(",", cells) + "]");
                                }
                            }
                        } else if (st.getUpdateCount() == -1) {
                            break;
                        }
                        results = st.getMoreResults();
                    }
                } catch (SQLException e) {
                    // jTDS ends a cancelled statement with an exception of SQL
                    // state HY008 in the chain, after the server's own errors.
                    // When the acknowledgement has come before jTDS looks, the
                    // chain holds only the server's 3204 and 3013 for the
                    // backup that the cancel aborted.
                    for (SQLException x = e; x != null; x = x.getNextException()) {
                        if (cancel && fired.get() && ("HY008".equals(x.getSQLState()) || x.getErrorCode() == 3204))
                            cancelled = true;
                        if (!"HY008".equals(x.getSQLState()))
                            errs.add("[" + x.getErrorCode() + ",null," + quote(x.getMessage()) + "]");
                    }
                }
                if (task != null) task.cancel();
                addMessages(msgs, st.getWarnings());
                st.clearWarnings();
                StringBuilder o = new StringBuilder("{\"name\":" + quote(f[0]) + ",\"rows\":[" + String.join(",", rows) +
                                                    "],\"messages\":[" + String.join(",", msgs) + "],\"errors\":[" +
                                                    String.join(",", errs) + "]");
                if (cancel)
                    o.append(",\"cancelled\":").append(cancelled).append(",\"elapsed_ms\":")
                        .append(System.currentTimeMillis() - t0 - cancelAfter);
                System.out.println(o.append("}"));
                System.out.flush();
            }
            timer.cancel();
        }
    }
}
