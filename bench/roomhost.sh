# roomhost folders for the benchmark scripts (sourced after bench/ports.sh, from the top of the checkout).

# A folder for roomhost --dir: a catalogue of 50 rooms (its most) that each take 100 members, free web and
# voice ports; the relay needs no web root. Prints the voice port.
make_roomhost() { # folder
    local rh=$1
    rm -rf "$rh" && mkdir -p "$rh/DataBase" "$rh/Web"
    {
        cat sql/catalogue/schema.sql
        echo "INSERT INTO class (classid, class) VALUES (1, 'bench');"
        echo "INSERT INTO classfather (classfatherid, classid, classfather) VALUES (1, 1, 'bench');"
        for r in $(seq 1 50); do
            echo "INSERT INTO room (roomid, roomname, roommaster, maxnum, roomtitle, classfatherid)" \
                "VALUES ($r, 'room $r', 'bench', 100, 'bench', 1);"
        done
    } | sqlite3 "$rh/DataBase/Web.mdb"
    local web voice
    web=$(free_port)
    voice=$(free_port)
    printf '[Data]\r\nPath=\r\nPassword=\r\n[Web]\r\nWwwroot=\r\nPort=%s\r\nDefaultPage=index.htm\r\nDefaulttitle=bench\r\nDataport=%s\r\nDataHostIP=127.0.0.1\r\n' \
        "$web" "$voice" >"$rh/config.ini"
    echo "$voice"
}
