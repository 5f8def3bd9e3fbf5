-- Room catalogue of roomhost: classes hold categories, categories hold rooms. Read only by the program.
CREATE TABLE class (
    classid INTEGER PRIMARY KEY,
    class   VARCHAR(50) NOT NULL
);

CREATE TABLE classfather (
    classfatherid INTEGER PRIMARY KEY,
    classid       INTEGER NOT NULL,
    classfather   VARCHAR(50) NOT NULL
);

CREATE TABLE room (
    roomid        INTEGER PRIMARY KEY CHECK (roomid >= 0 AND roomid <= 32767),
    roomname      VARCHAR(50),
    roommaster    VARCHAR(50),
    maxnum        INTEGER CHECK (maxnum >= -32768 AND maxnum <= 32767),
    roomtitle     VARCHAR(100),
    classfatherid INTEGER
);
