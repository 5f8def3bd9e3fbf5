-- Sample catalogue: three classes, their categories and a handful of rooms.
INSERT INTO class (classid, class) VALUES (1, '休闲娱乐');
INSERT INTO class (classid, class) VALUES (2, '学习交流');
INSERT INTO class (classid, class) VALUES (3, '地区聊天');

INSERT INTO classfather (classfatherid, classid, classfather) VALUES (1, 1, '音乐天地');
INSERT INTO classfather (classfatherid, classid, classfather) VALUES (2, 1, '谈天说地');
INSERT INTO classfather (classfatherid, classid, classfather) VALUES (3, 2, '英语角');
INSERT INTO classfather (classfatherid, classid, classfather) VALUES (4, 3, '北京');
-- A category without rooms.
INSERT INTO classfather (classfatherid, classid, classfather) VALUES (5, 3, '上海');
-- A category whose class does not exist.
INSERT INTO classfather (classfatherid, classid, classfather) VALUES (6, 9, '待分类');

INSERT INTO room (roomid, roomname, roommaster, maxnum, roomtitle, classfatherid)
    VALUES (1, '流行金曲', '小明', 20, '一起唱流行歌', 1);
INSERT INTO room (roomid, roomname, roommaster, maxnum, roomtitle, classfatherid)
    VALUES (2, '古典音乐', '李雷', 10, '巴赫与莫扎特', 1);
INSERT INTO room (roomid, roomname, roommaster, maxnum, roomtitle, classfatherid)
    VALUES (5, '茶余饭后', '韩梅梅', 30, '随便聊聊', 2);
INSERT INTO room (roomid, roomname, roommaster, maxnum, roomtitle, classfatherid)
    VALUES (8, '英语口语', 'Tom', 15, 'Practice your spoken English', 3);
INSERT INTO room (roomid, roomname, roommaster, maxnum, roomtitle, classfatherid)
    VALUES (12, '京城夜话', '老王', 25, '北京人聊北京事', 4);
-- A room in the category whose class does not exist.
INSERT INTO room (roomid, roomname, roommaster, maxnum, roomtitle, classfatherid)
    VALUES (15, '新人报到', '管理员', 5, '新来的朋友请进', 6);
-- A room whose category does not exist.
INSERT INTO room (roomid, roomname, roommaster, maxnum, roomtitle, classfatherid)
    VALUES (20, '临时房间', '管理员', 3, '测试用房间', 99);
